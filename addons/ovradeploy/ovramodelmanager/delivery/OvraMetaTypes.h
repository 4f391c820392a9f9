// Registrations of the argument types that cross threads in queued calls,
// under the exact names the calls use. Registering again is harmless: Qt
// returns the existing identifier.
#pragma once

#include "kit/IOvraResourceManager.h"

#include <QMetaType>
#include <QString>

#include <string>
#include <vector>

// std::vector of a declared type is known to Qt by itself.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(OvraModelLoadMode)

namespace ovra {

namespace OvraMetaTypes {

// "std::string", "std::vector<std::string>", "OvraModelLoadMode" and
// "ZResourceTaskInvoker*" (the name the calls spell inside the namespace;
// Qt's own registration of the pointer says "ovra::ZResourceTaskInvoker*"):
// made by every manager before its first catalogue load.
void registerRequestTypes();

// "std::vector<QString>", the folder list of an answer.
void registerResultTypes();

} // namespace OvraMetaTypes

} // namespace ovra

// Callers name it unqualified.
namespace OvraMetaTypes = ovra::OvraMetaTypes;
