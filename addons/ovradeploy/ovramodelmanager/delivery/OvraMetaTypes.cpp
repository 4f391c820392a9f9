#include "OvraMetaTypes.h"

#include "ZResourceTaskInvoker.h"

#include <QMetaObject>

namespace ovra {

namespace {

template <class T>
void registerUnder(const char* name)
{
    qRegisterMetaType<T>(QMetaObject::normalizedType(name).constData());
}

} // namespace

void OvraMetaTypes::registerRequestTypes()
{
    registerUnder<std::string>("std::string");
    registerUnder<std::vector<std::string>>("std::vector<std::string>");
    registerUnder<OvraModelLoadMode>("OvraModelLoadMode");
    registerUnder<ZResourceTaskInvoker*>("ZResourceTaskInvoker*");
}

void OvraMetaTypes::registerResultTypes()
{
    // Called before every answer is posted: register once, then it is free.
    static const bool registered = [] {
        registerUnder<std::vector<QString>>("std::vector<QString>");
        return true;
    }();
    (void)registered;
}

} // namespace ovra
