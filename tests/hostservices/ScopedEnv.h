// Sets (or unsets) an environment variable for a scope and restores it after.
// Thread contract: the test's thread, with no other thread reading the
// environment meanwhile.
#pragma once

#include <QByteArray>
#include <QtGlobal>

class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value, bool set = true)
        : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name))
    {
        if (set)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~ScopedEnv()
    {
        if (had_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    static ScopedEnv unset(const char* name) { return ScopedEnv(name, QByteArray(), false); }

private:
    const char* name_;
    bool had_;
    QByteArray old_;
};
