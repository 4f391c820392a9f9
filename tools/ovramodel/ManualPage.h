// The manual page ovramodel(1), in man(7) markup, made from the command
// table: the same descriptions, options, exit statuses, environment and
// examples that each command's --help prints, so the two cannot drift apart.
// The build writes it with ovramodel_docgen; it is installed as
// share/man/man1/ovramodel.1.
//
// Thread contract: main thread, like the command table.
#pragma once

#include <QString>

class ManualPage {
public:
    [[nodiscard]] static QString render();

    // `text` escaped for roff: backslashes, minus signs, and a leading
    // period or apostrophe that would read as a request.
    [[nodiscard]] static QString escape(const QString& text);
};
