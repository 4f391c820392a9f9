// The keys of the host settings' [repository] group, in one table: each
// key's name, the RepositorySettings field it fills, how its value is read
// (text, an integer within a range, or a parser of its own) and what it is
// for. The host glue reads the group by walking it (hostRepositorySettings());
// the defaults are those of a default-made RepositorySettings, and
// docs/repository.md lists the same keys with the same defaults (a test
// compares them). Constant data; any thread.
#pragma once

#include "RepositoryGlobal.h"
#include "RepositorySettings.h"

#include <QString>
#include <QVariant>

#include <vector>

namespace ovrarepo {

struct RepositorySettingKey {
    enum class Kind {
        Text,    // trimmed text into textField
        Integer, // an integer in [min, max] into intField or int64Field, else the default stays
        Parsed,  // parse() reads it
    };
    // What a parser made of a value.
    enum class Parse {
        Read,      // taken (an absent value leaves the default)
        Unusable,  // wrong: the repository is not used, and `why` says so
        Defaulted, // not understood: the default stays, and `why` says so
    };
    using Parser = Parse (*)(const QVariant& value, RepositorySettings* out, QString* why);

    const char* key;   // the name in [repository]
    const char* field; // the RepositorySettings member, as spelled in the code
    Kind kind;
    const char* description;
    qint64 min = 0;
    qint64 max = 0;
    int RepositorySettings::*intField = nullptr;
    qint64 RepositorySettings::*int64Field = nullptr;
    QString RepositorySettings::*textField = nullptr;
    Parser parse = nullptr;
};

// Every key, in the order they are read: where two settings are wrong, the
// first one's reason is the one kept.
[[nodiscard]] OVRAREPO_API const std::vector<RepositorySettingKey>& repositorySettingKeys();

// The default of an Integer key as the documentation writes it (decimal);
// empty for the other kinds.
[[nodiscard]] OVRAREPO_API QString integerDefault(const RepositorySettingKey& key);

// A setting as text: QSettings reads an unquoted value with commas as a list.
[[nodiscard]] OVRAREPO_API QString settingText(const QVariant& value);

} // namespace ovrarepo
