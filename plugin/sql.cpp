#include "sql.h"

// Batches of events and log callbacks carry nothing for a database device.
bool SQL::getEventData(LogList *)
{
    return true;
}

bool SQL::logCallback(LogList *)
{
    return true;
}

void SQL::logDebug(QString text)
{
    pluginInterface.logDebug(std::move(text));
}

void SQL::logInfo(QString text)
{
    pluginInterface.logInfo(std::move(text));
}

void SQL::logWarning(QString text)
{
    pluginInterface.logWarning(std::move(text));
}

void SQL::logError(QString text)
{
    pluginInterface.logError(std::move(text));
}
