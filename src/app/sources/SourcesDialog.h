// 列表来源: the user's proxy list sources from sources.txt as a table to tick, edit, add to and
// remove from. Only the source lines show; comments, blank and unreadable lines stay in the file
// as they are. Nothing is written before 确定, and a location that is no usable source can
// never be saved.
#pragma once

#include "SourceOutcome.h"
#include "SourcesFile.h"

#include <QDialog>
#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

class QDialogButtonBox;
class QLabel;
class QPushButton;
class QTableWidget;
class SourcesTable;

class SourcesDialog : public QDialog
{
    Q_OBJECT

public:
    enum Column
    {
        EnabledColumn,
        KindColumn,
        LocationColumn,
        ResultColumn,
        ResultTimeColumn, // when the 上次结果 came in
    };
    using LastResult = std::function<SourceOutcome(const std::string& location)>;
    using FileChooser = std::function<QString(QWidget* parent)>;

    // lastResult gives the 上次结果 of a location; without one every source shows 未获取.
    SourcesDialog(std::filesystem::path file, LastResult lastResult, QWidget* parent = nullptr);
    ~SourcesDialog() override;

    // Shows the dialog over userconfig::SourcesPath() and waits for it (modal, so that no two
    // edits of the file meet); true when the user left it with 确定 and the file holds what the
    // dialog showed.
    static bool EditSources(LastResult lastResult, QWidget* parent = nullptr);

    // 从文件添加 asks this for a path; an empty one adds nothing. By default a QFileDialog.
    void SetFileChooser(FileChooser chooser);

    QTableWidget* Table() const;
    QPushButton* AddButton() const { return addButton_; }
    QPushButton* RemoveButton() const { return removeButton_; }
    QPushButton* AddFileButton() const { return addFileButton_; }
    QPushButton* DefaultsButton() const { return defaultsButton_; }
    QPushButton* OkButton() const { return okButton_; }
    QPushButton* CancelButton() const { return cancelButton_; }
    // Under the table: why the first invalid row cannot be saved; the unreadable lines of the
    // file, which are kept as they are.
    QLabel* InvalidLabel() const { return invalidLabel_; }
    QLabel* ProblemsLabel() const { return problemsLabel_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void Load();
    void ShowLines();
    void AppendRow(int origin, ProxyProtocol kind, const std::string& location, bool enabled);
    void OnItemChanged(int row, int column);
    void AddEmptyRow();
    void AddFromFile();
    void RemoveSelectedRows();
    void ToggleSelectedRows();
    void RestoreDefaults();
    void Save();
    void Recheck();
    QString ProblemOf(int row) const;
    userconfig::SourcesFile Edited() const;
    void ShowResult(int row);
    // Why writing now could lose something: the file changed since it was read, or cannot be
    // read; nullopt when it is safe.
    std::optional<QString> WhyNotSafeToWrite() const;

    std::filesystem::path path_;
    LastResult lastResult_;
    FileChooser chooseFile_;
    userconfig::SourcesFile file_;
    std::optional<std::string> loadedBytes_; // nullopt: there was no file
    QString loadError_; // the file could not be read: nothing can be saved over it

    SourcesTable* table_;
    QLabel* invalidLabel_;
    QLabel* problemsLabel_;
    QPushButton* addButton_;
    QPushButton* removeButton_;
    QPushButton* addFileButton_;
    QPushButton* defaultsButton_;
    QDialogButtonBox* buttons_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
};
