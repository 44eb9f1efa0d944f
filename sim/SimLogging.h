#pragma once

#include <QLoggingCategory>

// Protocol errors of the simulated devices (warnings, shown by default); the JSON log has the details.
Q_DECLARE_LOGGING_CATEGORY(lcSim)
