/*
 * Turns a staged release into a percentage, a text line or a JSON object. line() asks whether this
 * machine takes the release and json() does so on request. Both go through thisMachineTakes(), so
 * the two forms follow one rule.
 */
#include "StagedText.h"

#include "HostRepositorySource.h"
#include "host/zpluginconfig.h"
#include "repository/fetch/StagedRollout.h"

QString StagedText::fraction(double fraction)
{
    // Six significant digits without trailing zeros: 0.125 gives 12.5%, and 0.05 gives 5%.
    return QString::number(fraction * 100, 'g', 6) + QLatin1Char('%');
}

bool StagedText::thisMachineTakes(const ovrarepo::StagedRelease& staged, QString* why)
{
    const ovrarepo::RolloutChannel channel = ovrarepo::hostRepositorySettings().rolloutChannel;
    QByteArray machine;
    // Only the Staged channel reads the machine value; for any other, takes() gets an empty one.
    if (channel == ovrarepo::RolloutChannel::Staged) {
        const ovrarepo::RepositoryResult r = ovrarepo::StagedRollout::machineValue(zpluginconfig::pluginRootPath(), &machine);
        if (!r.ok()) {
            *why = r.message;
            return false;
        }
    }
    return ovrarepo::StagedRollout::takes(staged, channel, machine);
}

QString StagedText::line(const ovrarepo::StagedRelease& staged)
{
    QString why;
    const bool in = thisMachineTakes(staged, &why);
    // A fraction of 0 or less adds ", halted". A non-empty why means the machine value could not
    // be had, as opposed to a plain "out".
    return QStringLiteral("staged %1 for %2 of the machines (salt %3)%4, this machine: %5")
        .arg(staged.entry.version, fraction(staged.fraction), staged.salt,
             staged.fraction <= 0 ? QStringLiteral(", halted") : QString(),
             in ? QStringLiteral("in") : why.isEmpty() ? QStringLiteral("out") : QStringLiteral("out (%1)").arg(why));
}

QJsonObject StagedText::json(const ovrarepo::StagedRelease& staged, bool thisMachine)
{
    QString why;
    QJsonObject o;
    o.insert(QStringLiteral("version"), staged.entry.version);
    o.insert(QStringLiteral("file"), staged.entry.file);
    o.insert(QStringLiteral("size"), static_cast<double>(staged.entry.size));
    o.insert(QStringLiteral("sha256"), staged.entry.sha256);
    o.insert(QStringLiteral("fraction"), staged.fraction);
    o.insert(QStringLiteral("salt"), staged.salt);
    if (thisMachine)
        o.insert(QStringLiteral("thisMachine"), thisMachineTakes(staged, &why));
    return o;
}
