#include "StyleManager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStyle>
#include <vector>

namespace {

struct StyleResource
{
    QString name;
    QString path;
    QString sheet;
};

QString& Prefix()
{
    static QString prefix = StyleManager::kDefaultResourcePrefix;
    return prefix;
}

// Every file directly under the prefix is a style; a file that is not one is a build fault and
// stops the collection, so a broken style never goes unnoticed.
std::vector<StyleResource> CollectStyles()
{
    std::vector<StyleResource> styles;
    const QDir dir(Prefix());
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& fileName : files) {
        const QString path = dir.filePath(fileName);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw StyleLoadError(path);
        }
        QStringDecoder decoder(QStringDecoder::Utf8);
        QString sheet = decoder(file.readAll());
        if (decoder.hasError() || file.error() != QFileDevice::NoError) {
            throw StyleLoadError(path);
        }
        if (sheet.startsWith(QChar(0xFEFF))) {
            sheet.remove(0, 1); // a byte order mark some editors put in front
        }
        QString name = StyleManager::NameInHeader(sheet);
        if (name.isEmpty()) {
            throw StyleLoadError(path);
        }
        for (const StyleResource& known : styles) {
            if (known.name.compare(name, Qt::CaseInsensitive) == 0) {
                throw StyleLoadError(path);
            }
        }
        styles.push_back({std::move(name), path, std::move(sheet)});
    }
    return styles;
}

} // namespace

StyleLoadError::StyleLoadError(const QString& resourceName)
    : std::runtime_error(
          QStringLiteral("Unable to load style '%1'").arg(resourceName).toStdString()),
      resourceName_(resourceName)
{}

QString StyleManager::NameInHeader(const QString& sheet)
{
    static const QRegularExpression header(QStringLiteral(
        R"(^/\*\s*QuillboxStyle:\s*([^;*]*?)\s*(?:;\s*version\s+[^\s;*]+\s*)?\*/$)"));
    const qsizetype end = sheet.indexOf(QLatin1Char('\n'));
    const QString firstLine = (end < 0 ? sheet : sheet.first(end)).trimmed();
    const QRegularExpressionMatch match = header.match(firstLine);
    return match.hasMatch() ? match.captured(1) : QString();
}

QStringList StyleManager::StyleNames()
{
    QStringList names;
    for (const StyleResource& style : CollectStyles()) {
        names.append(style.name);
    }
    return names;
}

bool StyleManager::TrySetStyle(const QString& name, bool showError)
{
    for (const StyleResource& style : CollectStyles()) {
        if (style.name.compare(name, Qt::CaseInsensitive) != 0) {
            continue;
        }
        // The sheets are drawn over Fusion: the platform's own style (Breeze, a GTK look ...)
        // would otherwise show through wherever a sheet leaves a detail open, differently on
        // every desktop.
        if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) !=
            0) {
            QApplication::setStyle(QStringLiteral("Fusion"));
        }
        qApp->setStyleSheet(style.sheet);
        return true;
    }
    if (showError) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                        QStringLiteral("Style '%1' not found").arg(name), QMessageBox::Close);
        box.exec();
    }
    return false;
}

void StyleManager::SetResourcePrefix(const QString& prefix)
{
    Prefix() = prefix;
}

QString StyleManager::ResourcePrefix()
{
    return Prefix();
}
