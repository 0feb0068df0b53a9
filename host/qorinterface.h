// SPDX-FileCopyrightText: 2026 libpsql maintainers
// SPDX-License-Identifier: MIT

// The interface that every QOR device plugin implements.
#ifndef QOR_INTERFACE_H
#define QOR_INTERFACE_H

#include "qorrecords.h"

#include <QtPlugin>

#define QORInterface_iid "org.qor.QOR/1.0.7"

class QORInterface {
public:
    virtual ~QORInterface()
    {
    }

    virtual bool init() = 0;
    virtual bool readData(LogList *batch) = 0;
    virtual bool getEventData(LogList *batch) = 0;
    virtual bool logCallback(LogList *batch) = 0;
    virtual bool writeData(LogList *batch) = 0;
    virtual bool stopPlugin() = 0;
};

Q_DECLARE_INTERFACE(QORInterface, QORInterface_iid)

#endif
