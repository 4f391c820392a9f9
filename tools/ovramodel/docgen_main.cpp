// ovramodel_docgen: writes what the build makes from the tool's command
// table, the manual page and the bash completion script.
// Usage: ovramodel_docgen man|bash-completion OUTPUT
#include "BashCompletion.h"
#include "ManualPage.h"

#include <QCoreApplication>
#include <QSaveFile>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3 || (std::strcmp(argv[1], "man") != 0 && std::strcmp(argv[1], "bash-completion") != 0)) {
        std::fprintf(stderr, "usage: ovramodel_docgen man|bash-completion OUTPUT\n");
        return 2;
    }
    const QString text = std::strcmp(argv[1], "man") == 0 ? ManualPage::render() : BashCompletion::render();
    QSaveFile out(QString::fromLocal8Bit(argv[2]));
    const QByteArray bytes = text.toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit()) {
        std::fprintf(stderr, "ovramodel_docgen: cannot write %s: %s\n", argv[2], qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
