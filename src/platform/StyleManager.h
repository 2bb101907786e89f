// Visual styles compiled into the program and the choice of the one in force.
//
// A style is a Qt style sheet stored as a resource directly under the style prefix (":/styles");
// its first line names it: /* QuillboxStyle: Amethyst Kamri; version 1.0 */
// Styles are selected by that name (case-insensitive), never by the resource's file name.
// Folders below the prefix are not styles: they are free for images a sheet may use.
#pragma once

#include <QString>
#include <QStringList>
#include <stdexcept>

// A style resource that cannot be read as a style: unreadable, not UTF-8 text, without a header
// line naming it, or naming a style another resource already names.
class StyleLoadError : public std::runtime_error
{
public:
    explicit StyleLoadError(const QString& resourceName);

    // The failing resource's path, e.g. ":/styles/amethyst-kamri.qss".
    const QString& ResourceName() const { return resourceName_; }

private:
    QString resourceName_;
};

class StyleManager
{
public:
    static inline const QString kDefaultResourcePrefix = QStringLiteral(":/styles");

    // Applies the style named `name` to the application (Fusion as the base style, the sheet on
    // top) and returns true. When no style has that name: with `showError`, shows the modal
    // message "Style '<name>' not found" (caption "Error", error icon, one Close button) and, in
    // any case, returns false with the application's look left as it was.
    // Collects the style resources first; throws StyleLoadError when one cannot be read.
    static bool TrySetStyle(const QString& name, bool showError);

    // The names of all style resources under the prefix, in resource name order.
    // Throws StyleLoadError like TrySetStyle.
    static QStringList StyleNames();

    // The style name given in the header line of `sheet`, or an empty string when its first line
    // is not a header.
    static QString NameInHeader(const QString& sheet);

    // Test seam: where the styles are searched; kDefaultResourcePrefix unless a test changes it.
    static void SetResourcePrefix(const QString& prefix);
    static QString ResourcePrefix();
};
