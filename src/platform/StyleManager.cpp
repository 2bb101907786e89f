#include "StyleManager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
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

// White space in the style header: ASCII only (tab, line feed, vertical tab, form feed,
// carriage return, space).
bool IsHeaderSpace(QChar c)
{
    const char16_t code = c.unicode();
    return code == u' ' || (code >= u'\t' && code <= u'\r');
}

// The name runs up to the first ';' (the version part) or '*' (the closing "*/").
bool IsNameEnd(QChar c)
{
    return c == QLatin1Char(';') || c == QLatin1Char('*');
}

qsizetype IndexOfNameEnd(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (IsNameEnd(text[i])) {
            return i;
        }
    }
    return -1;
}

QStringView WithoutLeadingSpace(QStringView text)
{
    qsizetype start = 0;
    while (start < text.size() && IsHeaderSpace(text[start])) {
        ++start;
    }
    return text.sliced(start);
}

QStringView WithoutTrailingSpace(QStringView text)
{
    qsizetype size = text.size();
    while (size > 0 && IsHeaderSpace(text[size - 1])) {
        --size;
    }
    return text.first(size);
}

// Moves `text` past `literal` when it starts with it.
bool SkipLiteral(QStringView& text, QStringView literal)
{
    if (!text.startsWith(literal)) {
        return false;
    }
    text = text.sliced(literal.size());
    return true;
}

} // namespace

StyleLoadError::StyleLoadError(const QString& resourceName)
    : std::runtime_error(
          QStringLiteral("Unable to load style '%1'").arg(resourceName).toStdString()),
      resourceName_(resourceName)
{}

// The header is read by hand: a regular expression here was the program's only one, and its
// compilation loaded and touched most of pcre2 at start-up for this one line.
// The accepted line is /* QuillboxStyle: NAME [; version TOKEN] */ with optional white space
// (ASCII only, as the expression's \s was) around every part.
QString StyleManager::NameInHeader(const QString& sheet)
{
    const qsizetype end = sheet.indexOf(QLatin1Char('\n'));
    const QString firstLine = (end < 0 ? sheet : sheet.first(end)).trimmed();
    QStringView rest(firstLine);
    if (!rest.isValidUtf16() || !SkipLiteral(rest, u"/*")) {
        return {};
    }
    rest = WithoutLeadingSpace(rest);
    if (!SkipLiteral(rest, u"QuillboxStyle:")) {
        return {};
    }
    const qsizetype nameEnd = IndexOfNameEnd(rest);
    if (nameEnd < 0) {
        return {};
    }
    const QStringView name = WithoutTrailingSpace(WithoutLeadingSpace(rest.first(nameEnd)));
    rest = rest.sliced(nameEnd);
    if (SkipLiteral(rest, u";")) {
        rest = WithoutLeadingSpace(rest);
        if (!SkipLiteral(rest, u"version")) {
            return {};
        }
        const QStringView token = WithoutLeadingSpace(rest);
        if (token.size() == rest.size()) {
            return {}; // no space between the word and its token
        }
        qsizetype tokenEnd = 0;
        while (tokenEnd < token.size() && !IsHeaderSpace(token[tokenEnd]) &&
               !IsNameEnd(token[tokenEnd])) {
            ++tokenEnd;
        }
        if (tokenEnd == 0) {
            return {};
        }
        rest = WithoutLeadingSpace(token.sliced(tokenEnd));
    }
    return rest == u"*/" ? name.toString() : QString();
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
