// What the runner prints on standard output: readable lines by default, one
// JSON object per line with --json. Secrets of the configuration never
// appear: passwords are masked in the configuration and cut out of every
// error and log text.
#ifndef PSQL_RUNNEROUTPUT_H
#define PSQL_RUNNEROUTPUT_H

#include <qorrecords.h>

#include <QList>
#include <QString>
#include <QStringList>

class RunnerOutput {
public:
    RunnerOutput(bool json, QStringList secrets);

    // Replaces every secret in text by <hidden>.
    QString scrub(QString text) const;

    void plugin(const QString &file);
    void device(const DeviceInstancePlugin &device);
    // One provisioned UID; times counts the host calls that added it.
    void provisioned(const ItemInstancePlugin &item, int times);
    void note(const DeviceInstancePlugin &device, const QString &text);
    void note(const QString &text);
    // After a write batch: its device record and the host mapping's error text.
    void write(const LogList &batch, const QString &mappingError);
    void cycle(int number, const LogList &batch);
    void stopped(int cycles, bool interrupted);

private:
    void line(const QString &text);
    QString deviceLabel(const DeviceInstancePlugin &device) const;

    bool m_json;
    QStringList m_secrets;
};

#endif
