// The bash completion script for ovramodel, made from the command table:
// command words, then each command's options, then file names (also after
// an option that takes a value). The build writes it with ovramodel_docgen;
// it is installed as share/bash-completion/completions/ovramodel.
//
// Thread contract: main thread, like the command table.
#pragma once

#include <QString>

class BashCompletion {
public:
    [[nodiscard]] static QString render();
};
