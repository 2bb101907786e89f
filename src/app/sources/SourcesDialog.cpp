/*
 * Lets the user edit the sources file as a table, one row per source line, and writes it back when
 * the dialog is accepted. Load reads the file into file_ and ShowLines makes the rows, each
 * remembering the line it came from; the edits live in the table until Edited merges them into a
 * copy of file_. Every change of an address goes through OnItemChanged to ShowResult and Recheck,
 * which marks bad rows and decides whether 确定 is enabled. Save depends on that decision, and on
 * loadedBytes_ to notice that the file changed meanwhile.
 */
#include "SourcesDialog.h"

#include "AtomicFile.h"
#include "ConfigPaths.h"
#include "SourceAddress.h"
#include "TextLines.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

using userconfig::SourcesFile;

// The table knows when a cell is being edited, and gives Space and Delete to the dialog.
class SourcesTable : public QTableWidget
{
public:
    using QTableWidget::QTableWidget;

    // QAbstractItemView keeps state() protected, so the dialog can't ask for it without this.
    bool Editing() const { return state() == EditingState; }

    std::function<void()> onSpace;
    std::function<void()> onDelete;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        // Keys from the number pad carry KeypadModifier; masking it out lets its Delete count as
        // plain, while Ctrl or Shift still sends the key to the table.
        const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && !Editing()) {
            // Space would otherwise open the cell's editor with a blank in it.
            if (event->key() == Qt::Key_Space && onSpace) {
                onSpace();
                event->accept();
                return;
            }
            if (event->key() == Qt::Key_Delete && onDelete) {
                onDelete();
                event->accept();
                return;
            }
        }
        QTableWidget::keyPressEvent(event);
    }
};

namespace {

// This is also the order of the choices in the 类型 box.
constexpr std::array<ProxyProtocol, 3> kKinds = {ProxyProtocol::Http, ProxyProtocol::Socks4,
                                                 ProxyProtocol::Socks5};

const QColor kInvalidBackground(0xff, 0xd6, 0xd6);

QString KindText(ProxyProtocol kind)
{
    const std::string_view scheme = SchemeOf(kind);
    return QString::fromLatin1(scheme.data(), qsizetype(scheme.size()));
}

// A list file named after its kind, as most published lists are, gets that kind.
ProxyProtocol KindGuessedFrom(const QString& path)
{
    // Looks at the file name alone, in lower case: "/socks4/SOCKS5-list.txt" gives Socks5,
    // whatever its folder is called. A name with neither word counts as Http.
    const QString name = QFileInfo(path).fileName().toLower();
    if (name.contains(QStringLiteral("socks5")))
        return ProxyProtocol::Socks5;
    if (name.contains(QStringLiteral("socks4")))
        return ProxyProtocol::Socks4;
    return ProxyProtocol::Http;
}

QString ChooseListFile(QWidget* parent)
{
    return QFileDialog::getOpenFileName(parent, QStringLiteral("选择代理列表文件"),
                                        QDir::homePath(),
                                        QStringLiteral("文本文件 (*.txt);;所有文件 (*)"));
}

// 类型 is picked from the three kinds, never typed.
class KindDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                          const QModelIndex&) const override
    {
        auto* box = new QComboBox(parent);
        for (ProxyProtocol kind : kKinds)
            box->addItem(KindText(kind));
        return box;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        auto* box = static_cast<QComboBox*>(editor);
        // findText gives -1 for a text that is not among the kinds; max turns that into the first
        // entry, so the box always has a choice to commit.
        box->setCurrentIndex(std::max(0, box->findText(index.data().toString())));
    }
    void setModelData(QWidget* editor, QAbstractItemModel* model,
                      const QModelIndex& index) const override
    {
        // The cell holds the kind as text; Edited turns it back into a ProxyProtocol with
        // KindNamed.
        model->setData(index, static_cast<QComboBox*>(editor)->currentText());
    }
};

// 地址 is committed at every key, so that the row is checked as it is typed; the editor shows
// the cell's mark and reason too.
class LocationDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override
    {
        QWidget* editor = QStyledItemDelegate::createEditor(parent, option, index);
        if (auto* edit = qobject_cast<QLineEdit*>(editor)) {
            // createEditor is const, but emitting commitData needs a non-const delegate.
            auto* self = const_cast<LocationDelegate*>(this);
            // textEdited is sent for the user's typing and not for setText, so the refresh in
            // setEditorData does not commit again. The commit changes the cell, which leads
            // through itemChanged to a new check of the row.
            connect(edit, &QLineEdit::textEdited, self,
                    [self, edit] { emit self->commitData(edit); });
        }
        return editor;
    }
    void setEditorData(QWidget* editor, const QModelIndex& index) const override
    {
        auto* edit = qobject_cast<QLineEdit*>(editor);
        if (!edit) {
            QStyledItemDelegate::setEditorData(editor, index);
            return;
        }
        // Setting the very text it holds would put the cursor at the end while the user types.
        const QString text = index.data(Qt::EditRole).toString();
        if (edit->text() != text)
            edit->setText(text);
        QPalette palette = edit->palette();
        const QVariant background = index.data(Qt::BackgroundRole);
        // The view calls this again when the cell's data changes, also while the editor is open. A
        // cell without a mark must set the normal base colour explicitly, or the editor would stay
        // red after the address became valid.
        palette.setBrush(QPalette::Base,
                         background.isValid()
                             ? qvariant_cast<QBrush>(background)
                             : edit->parentWidget()->palette().brush(QPalette::Base));
        edit->setPalette(palette);
        edit->setToolTip(index.data(Qt::ToolTipRole).toString());
    }
};

} // namespace

SourcesDialog::SourcesDialog(std::filesystem::path file, LastResult lastResult, QWidget* parent)
    : QDialog(parent), path_(std::move(file)), lastResult_(std::move(lastResult)),
      chooseFile_(ChooseListFile), table_(new SourcesTable(0, 5, this)),
      invalidLabel_(new QLabel(this)), problemsLabel_(new QLabel(this)),
      addButton_(new QPushButton(QStringLiteral("添加(&A)"), this)),
      removeButton_(new QPushButton(QStringLiteral("删除(&D)"), this)),
      addFileButton_(new QPushButton(QStringLiteral("从文件添加(&F)…"), this)),
      defaultsButton_(new QPushButton(QStringLiteral("恢复默认(&R)"), this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)),
      okButton_(buttons_->button(QDialogButtonBox::Ok)),
      cancelButton_(buttons_->button(QDialogButtonBox::Cancel))
{
    setObjectName(QStringLiteral("SourcesDialog"));
    setWindowTitle(QStringLiteral("列表来源"));
    resize(980, 480);

    auto* caption =
        new QLabel(QStringLiteral("来源(&S)：每行一个，类型与地址（http:// 或 https:// "
                                  "网址，或本地文件的绝对路径）；用“ | ”隔开的备用地址"
                                  "（镜像）依次尝试，前加 # 的不用；未启用的来源在文件里"
                                  "保存为 # 注释行。"),
                   this);
    caption->setWordWrap(true);
    // The buddy makes Alt+S in the caption move the focus to the table.
    caption->setBuddy(table_);

    table_->setObjectName(QStringLiteral("SourcesTable"));
    table_->setHorizontalHeaderLabels({QStringLiteral("启用"), QStringLiteral("类型"),
                                       QStringLiteral("地址"), QStringLiteral("上次结果"),
                                       QStringLiteral("时间")});
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                            QAbstractItemView::AnyKeyPressed);
    // Tab leaves the table for the buttons; the arrow keys move between cells.
    table_->setTabKeyNavigation(false);
    table_->setWordWrap(false);
    // A view does not take ownership of its delegates; the table as parent is what deletes them.
    table_->setItemDelegateForColumn(KindColumn, new KindDelegate(table_));
    table_->setItemDelegateForColumn(LocationColumn, new LocationDelegate(table_));
    QHeaderView* header = table_->horizontalHeader();
    header->setSectionResizeMode(EnabledColumn, QHeaderView::ResizeToContents);
    table_->setColumnWidth(KindColumn, 90);
    header->setSectionResizeMode(LocationColumn, QHeaderView::Stretch);
    table_->setColumnWidth(ResultColumn, 220);
    header->setSectionResizeMode(ResultTimeColumn, QHeaderView::ResizeToContents);

    invalidLabel_->setObjectName(QStringLiteral("InvalidLabel"));
    // Plain text, because the message can quote addresses and error texts, in which anything like
    // a tag has to show as written. The label below does the same for lines of the file.
    invalidLabel_->setTextFormat(Qt::PlainText);
    invalidLabel_->setWordWrap(true);
    invalidLabel_->setStyleSheet(QStringLiteral("color: #b3261e;"));
    invalidLabel_->hide();
    problemsLabel_->setObjectName(QStringLiteral("ProblemsLabel"));
    problemsLabel_->setTextFormat(Qt::PlainText);
    problemsLabel_->setWordWrap(true);
    problemsLabel_->hide();

    addButton_->setObjectName(QStringLiteral("AddButton"));
    removeButton_->setObjectName(QStringLiteral("RemoveButton"));
    addFileButton_->setObjectName(QStringLiteral("AddFileButton"));
    defaultsButton_->setObjectName(QStringLiteral("DefaultsButton"));
    okButton_->setObjectName(QStringLiteral("OkButton"));
    cancelButton_->setObjectName(QStringLiteral("CancelButton"));
    okButton_->setText(QStringLiteral("确定"));
    cancelButton_->setText(QStringLiteral("取消"));
    // Enter means 确定 wherever the focus is; Space presses the button in focus.
    for (QPushButton* button :
         {addButton_, removeButton_, addFileButton_, defaultsButton_, cancelButton_})
        button->setAutoDefault(false);
    okButton_->setDefault(true);
    // Nothing is selected yet; the selectionChanged connection below enables it once a row is.
    removeButton_->setEnabled(false);

    auto* edits = new QHBoxLayout;
    edits->addWidget(addButton_);
    edits->addWidget(removeButton_);
    edits->addWidget(addFileButton_);
    edits->addWidget(defaultsButton_);
    edits->addStretch(1);
    edits->addWidget(buttons_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(caption);
    layout->addWidget(table_, 1);
    layout->addWidget(invalidLabel_);
    layout->addWidget(problemsLabel_);
    layout->addLayout(edits);

    setTabOrder(table_, addButton_);
    setTabOrder(addButton_, removeButton_);
    setTabOrder(removeButton_, addFileButton_);
    setTabOrder(addFileButton_, defaultsButton_);
    setTabOrder(defaultsButton_, okButton_);
    setTabOrder(okButton_, cancelButton_);

    table_->onSpace = [this] {
        ToggleSelectedRows();
    };
    table_->onDelete = [this] {
        RemoveSelectedRows();
    };
    // Sent for changes by the user and by code alike. Code that must not set off a new check puts
    // a QSignalBlocker on the table, which silences this signal but not the model's own, so the
    // cells and an open editor still repaint.
    connect(table_, &QTableWidget::itemChanged, this,
            [this](QTableWidgetItem* item) { OnItemChanged(item->row(), item->column()); });
    connect(table_->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        removeButton_->setEnabled(!table_->selectionModel()->selectedRows().isEmpty());
    });
    connect(addButton_, &QPushButton::clicked, this, [this] { AddEmptyRow(); });
    connect(removeButton_, &QPushButton::clicked, this, [this] { RemoveSelectedRows(); });
    connect(addFileButton_, &QPushButton::clicked, this, [this] { AddFromFile(); });
    connect(defaultsButton_, &QPushButton::clicked, this, [this] { RestoreDefaults(); });
    // 确定 goes to Save rather than straight to accept, so the dialog stays open when saving is
    // refused or fails.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] { Save(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    // Comes last: it fills the table, sets both labels and the buttons, and selecting the first
    // row needs the selection connection above to enable 删除.
    Load();
}

SourcesDialog::~SourcesDialog() = default;

bool SourcesDialog::EditSources(LastResult lastResult, QWidget* parent)
{
    // The dialog lives for this call alone. True means that the file was written or already held
    // what the table says; cancelling gives false.
    SourcesDialog dialog(userconfig::SourcesPath(), std::move(lastResult), parent);
    return dialog.exec() == QDialog::Accepted;
}

void SourcesDialog::SetFileChooser(FileChooser chooser)
{
    // Replaces the file box that the constructor sets; with an empty chooser, AddFromFile does
    // nothing.
    chooseFile_ = std::move(chooser);
}

QTableWidget* SourcesDialog::Table() const
{
    return table_;
}

void SourcesDialog::Load()
{
    std::string bytes;
    std::string error;
    switch (userconfig::ReadWholeFile(path_, bytes, error)) {
    case userconfig::ReadOutcome::Read:
        file_ = SourcesFile::FromBytes(bytes);
        // loadedBytes_ is set in this case alone. WhyNotSafeToWrite and Save take a missing value
        // to mean that there was no file when the dialog opened.
        loadedBytes_ = std::move(bytes);
        break;
    case userconfig::ReadOutcome::Missing:
        // What first start would have written; 确定 writes it.
        file_ = SourcesFile::Defaults();
        break;
    case userconfig::ReadOutcome::Failed:
        // Whatever is there stays: nothing can be saved over a file that was not read.
        loadError_ = QString::fromStdString(error);
        for (QWidget* widget : std::initializer_list<QWidget*>{table_, addButton_, removeButton_,
                                                               addFileButton_, defaultsButton_})
            widget->setEnabled(false);
        break;
    }
    ShowLines();
}

void SourcesDialog::ShowLines()
{
    {
        // Blocks the signals just for the clearing; AppendRow sets a blocker of its own.
        const QSignalBlocker blocker(table_);
        table_->setRowCount(0);
    }
    for (std::size_t i = 0; i < file_.LineCount(); ++i) {
        // Comments and unreadable lines get no row. They stay in file_, and the row takes the
        // line's index i along, so Edited can put changes back in the right place.
        const userconfig::SourceLine& line = file_.Line(i);
        if (line.isSource)
            AppendRow(int(i), line.kind, line.location, line.enabled);
    }
    QString problems;
    for (const userconfig::SourceProblem& problem : file_.Problems()) {
        problems += QStringLiteral("\n第 %1 行：%2")
                        .arg(problem.line)
                        .arg(QString::fromStdString(problem.reason));
    }
    problemsLabel_->setText(QStringLiteral("文件里这些行无法读取，保存时原样保留：") + problems);
    problemsLabel_->setVisible(!problems.isEmpty());
    if (table_->rowCount() > 0)
        table_->setCurrentCell(0, LocationColumn);
    Recheck();
}

void SourcesDialog::AppendRow(int origin, ProxyProtocol kind, const std::string& location,
                              bool enabled)
{
    // Without the blocker, setting the address cell would call OnItemChanged and ShowResult before
    // the row has its result cells, and item() would give null there. As no check runs from here,
    // the callers call Recheck after adding.
    const QSignalBlocker blocker(table_);
    const int row = table_->rowCount();
    table_->insertRow(row);

    auto* enabledItem = new QTableWidgetItem;
    enabledItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    enabledItem->setCheckState(enabled ? Qt::Checked : Qt::Unchecked);
    // The index of the row's line in file_, or -1 for a row added in the dialog. It sits in the 启用
    // cell, so it moves with the row when rows above are removed.
    enabledItem->setData(Qt::UserRole, origin);
    table_->setItem(row, EnabledColumn, enabledItem);

    auto* kindItem = new QTableWidgetItem(KindText(kind));
    kindItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    table_->setItem(row, KindColumn, kindItem);

    const QString text = QString::fromStdString(location);
    auto* locationItem = new QTableWidgetItem(text);
    locationItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable);
    // A location as the file has it was checked when the file was read.
    if (origin >= 0)
        locationItem->setData(Qt::UserRole, text);
    table_->setItem(row, LocationColumn, locationItem);

    for (int column : {ResultColumn, ResultTimeColumn}) {
        auto* resultItem = new QTableWidgetItem;
        resultItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table_->setItem(row, column, resultItem);
    }
    // Needs the address cell and both result cells in place.
    ShowResult(row);
}

void SourcesDialog::ShowResult(int row)
{
    // Trimmed so that blanks typed around an address do not hide its result. The copy into a
    // std::string matters: TrimBlanks gives a view, and the text it looks into is a temporary that
    // ends with this statement.
    const std::string location(
        userconfig::TrimBlanks(table_->item(row, LocationColumn)->text().toStdString()));
    const SourceOutcome outcome = lastResult_ ? lastResult_(location) : SourceOutcome{};
    const QSignalBlocker blocker(table_);
    // A result naming mirrors can be longer than its column: the tool tip holds all of it.
    const QString text = QString::fromStdString(OutcomeText(outcome));
    table_->item(row, ResultColumn)->setText(text);
    table_->item(row, ResultColumn)->setToolTip(text);
    QString time;
    // The clock's epoch stands for an unknown time and leaves the cell empty instead of showing a
    // date in 1970.
    if (outcome.state != SourceOutcome::State::NotFetched &&
        outcome.at != std::chrono::system_clock::time_point{}) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(outcome.at.time_since_epoch());
        time = QDateTime::fromSecsSinceEpoch(seconds.count())
                   .toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    }
    table_->item(row, ResultTimeColumn)->setText(time);
}

void SourcesDialog::OnItemChanged(int row, int column)
{
    // A tick or another kind changes neither the address's result nor its validity.
    if (column != LocationColumn)
        return;
    ShowResult(row);
    Recheck();
}

QString SourcesDialog::ProblemOf(int row) const
{
    const QTableWidgetItem* item = table_->item(row, LocationColumn);
    // Has to outlive location, which is a view into it.
    const std::string text = item->text().toStdString();
    const std::string_view location = userconfig::TrimBlanks(text);
    // The file a location from the file names may come and go between runs; one typed here has
    // to be there now.
    const QVariant loaded = item->data(Qt::UserRole);
    const bool asLoaded = loaded.isValid() && loaded.toString().toStdString() == location;
    return QString::fromStdString(userconfig::AddressProblem(
        location, asLoaded ? userconfig::FileCheck::SyntaxOnly : userconfig::FileCheck::OnDisk));
}

void SourcesDialog::Recheck()
{
    int firstBad = -1;
    QString firstProblem;
    {
        // The marks are data of the address cell, so without the blocker each would send
        // itemChanged for that column and lead through OnItemChanged back into this function.
        const QSignalBlocker blocker(table_);
        for (int row = 0; row < table_->rowCount(); ++row) {
            const QString problem = ProblemOf(row);
            QTableWidgetItem* item = table_->item(row, LocationColumn);
            // An empty QVariant removes the mark, so a row that has been corrected returns to its
            // normal background.
            item->setData(Qt::BackgroundRole,
                          problem.isEmpty() ? QVariant() : QVariant(QBrush(kInvalidBackground)));
            item->setToolTip(problem);
            // Every row is marked, but the label names the first bad one alone, so the user can
            // work from the top down.
            if (!problem.isEmpty() && firstBad < 0) {
                firstBad = row;
                firstProblem = problem;
            }
        }
    }
    // A file that could not be read outranks bad rows, as no correction in the table would make
    // saving possible. Rows are counted from 1 for the user: index 2 is shown as 第 3 行.
    if (!loadError_.isEmpty())
        invalidLabel_->setText(QStringLiteral("无法读取列表来源文件，不能保存：") + loadError_);
    else if (firstBad >= 0)
        invalidLabel_->setText(
            QStringLiteral("表格第 %1 行的地址无效：%2").arg(firstBad + 1).arg(firstProblem));
    invalidLabel_->setVisible(!loadError_.isEmpty() || firstBad >= 0);
    // Save reads its permission from this button, so each function that adds or removes rows has
    // to end up in Recheck.
    okButton_->setEnabled(loadError_.isEmpty() && firstBad < 0);
}

void SourcesDialog::AddEmptyRow()
{
    AppendRow(-1, ProxyProtocol::Http, {}, true);
    // Done before the editor opens, so the editor starts with the mark and tool tip that the new
    // cell already has.
    Recheck();
    const int row = table_->rowCount() - 1;
    table_->setCurrentCell(row, LocationColumn);
    table_->setFocus(Qt::OtherFocusReason);
    table_->editItem(table_->item(row, LocationColumn));
}

void SourcesDialog::AddFromFile()
{
    // An empty path means that the user cancelled or that there is no chooser; the table is left
    // as it was.
    const QString path = chooseFile_ ? chooseFile_(this) : QString();
    if (path.isEmpty())
        return;
    // The kind is a guess from the file name, which the user can still change in the row.
    AppendRow(-1, KindGuessedFrom(path), path.toStdString(), true);
    Recheck();
    table_->setCurrentCell(table_->rowCount() - 1, LocationColumn);
    table_->setFocus(Qt::OtherFocusReason);
}

void SourcesDialog::RemoveSelectedRows()
{
    std::vector<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        rows.push_back(index.row());
    if (rows.empty())
        return;
    // Removing from the bottom up keeps the row numbers still to come valid. It also leaves the
    // smallest one in rows.back(), which is used below.
    std::sort(rows.begin(), rows.end(), std::greater<>());
    // Taken before the rows go, since removing them can move the current cell; max covers -1, when
    // there is none.
    const int column = std::max(table_->currentColumn(), 0);
    for (int row : rows)
        table_->removeRow(row);
    // The row that took the place of the first removed one, so that Delete can go on.
    if (table_->rowCount() > 0)
        table_->setCurrentCell(std::min(rows.back(), table_->rowCount() - 1), column);
    // The removed row may have been the bad one, and the number in the message may have moved.
    Recheck();
}

void SourcesDialog::ToggleSelectedRows()
{
    std::vector<int> rows;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // With nothing selected, Space still acts on the row that holds the cursor.
    if (rows.empty() && table_->currentRow() >= 0)
        rows.push_back(table_->currentRow());
    if (rows.empty())
        return;
    // Mixed rows all take the opposite of the current one, as a tick box list does.
    const int lead = table_->currentRow() >= 0 ? table_->currentRow() : rows.front();
    // With a ticked current row and an unticked one selected, enable is false and both end up
    // unticked; the next Space ticks both.
    const bool enable = table_->item(lead, EnabledColumn)->checkState() != Qt::Checked;
    for (int row : rows)
        table_->item(row, EnabledColumn)->setCheckState(enable ? Qt::Checked : Qt::Unchecked);
}

void SourcesDialog::RestoreDefaults()
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("恢复默认"),
                    QStringLiteral("用默认的来源替换表格里的全部来源？文件里的注释和无法读取的行"
                                   "也会去掉。按“确定”后才写入文件。"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("恢复默认(&R)"));
    box.button(QMessageBox::No)->setText(QStringLiteral("不恢复(&N)"));
    box.setDefaultButton(QMessageBox::No);
    // Any answer but Yes keeps the table and file_ as they are.
    if (box.exec() != QMessageBox::Yes)
        return;
    // loadedBytes_ is left alone, so Save still compares with the file as it was read. ShowLines
    // has to follow, because the line numbers kept in the old rows belong to the previous file_.
    file_ = SourcesFile::Defaults();
    ShowLines();
}

SourcesFile SourcesDialog::Edited() const
{
    // Works on a copy, so that a save that is refused or fails leaves file_ and the rows' line
    // numbers matching for another try.
    SourcesFile edited = file_;
    // Marks the lines that still have a row; a source line left unmarked was deleted in the table.
    std::vector<bool> kept(edited.LineCount(), false);
    struct Added
    {
        ProxyProtocol kind;
        std::string location;
        bool enabled;
    };
    std::vector<Added> added;
    for (int row = 0; row < table_->rowCount(); ++row) {
        const int origin = table_->item(row, EnabledColumn)->data(Qt::UserRole).toInt();
        const bool enabled = table_->item(row, EnabledColumn)->checkState() == Qt::Checked;
        const ProxyProtocol kind =
            userconfig::KindNamed(table_->item(row, KindColumn)->text().toStdString())
                .value_or(ProxyProtocol::Http);
        std::string location = table_->item(row, LocationColumn)->text().toStdString();
        // Rows from the file change their own line in place, which keeps their position among the
        // comments. New rows wait in added, so the line numbers hold during this loop.
        if (origin >= 0 && std::size_t(origin) < edited.LineCount()) {
            kept[std::size_t(origin)] = true;
            edited.SetSource(std::size_t(origin), kind, location);
            edited.SetEnabled(std::size_t(origin), enabled);
        } else {
            added.push_back({kind, std::move(location), enabled});
        }
    }
    // From the end, so that the lines still to look at keep their numbers.
    for (std::size_t i = edited.LineCount(); i-- > 0;) {
        if (edited.Line(i).isSource && !kept[i])
            edited.Remove(i);
    }
    // Added after the removals, since kept has no entries for new lines.
    for (const Added& row : added)
        edited.Add(row.kind, row.location, row.enabled);
    return edited;
}

std::optional<QString> SourcesDialog::WhyNotSafeToWrite() const
{
    std::string now;
    std::string error;
    switch (userconfig::ReadWholeFile(path_, now, error)) {
    case userconfig::ReadOutcome::Read:
        // Compares the content and not the file's time: a file rewritten with the same bytes does
        // not stand in the way.
        if (loadedBytes_ && now == *loadedBytes_)
            return std::nullopt;
        break;
    case userconfig::ReadOutcome::Missing:
        // Still missing, as when the dialog opened. If the file was there then, its removal counts
        // as a change and saving is refused.
        if (!loadedBytes_)
            return std::nullopt;
        break;
    case userconfig::ReadOutcome::Failed:
        return QString::fromStdString(error);
    }
    return QStringLiteral("%1 在打开本对话框之后被改动过。为了不覆盖那些改动，这里的修改没有保存；"
                          "请按“取消”，再重新打开列表来源。")
        .arg(QString::fromStdString(path_.string()));
}

void SourcesDialog::Save()
{
    // Checked again because a local file named in a row may have gone since the last edit. The
    // disabled button also stops a save after a failed load.
    Recheck();
    if (!okButton_->isEnabled())
        return;
    const std::string bytes = Edited().ToBytes();
    // With no file at the start there is nothing to compare with, so the defaults are written even
    // if the user changed nothing.
    if (loadedBytes_ && bytes == *loadedBytes_) {
        accept(); // nothing changed: the file stays as it is, to the byte and to its time
        return;
    }
    std::string error;
    // Asked right before writing, so a change made at any time while the dialog was open is
    // noticed. If it gives a reason, the && below skips the write.
    std::optional<QString> why = WhyNotSafeToWrite();
    if (!why && !userconfig::WriteFileAtomically(path_, bytes, error,
                                                 loadedBytes_ ? userconfig::Replace::Always
                                                              : userconfig::Replace::OnlyIfMissing))
        why = QString::fromStdString(error);
    if (why) {
        QMessageBox box(QMessageBox::Critical, QStringLiteral("列表来源未保存"), *why,
                        QMessageBox::Ok, this);
        box.exec();
        // The dialog stays open with the edits still in the table.
        return;
    }
    accept();
}

void SourcesDialog::keyPressEvent(QKeyEvent* event)
{
    // Enter and Esc in a cell's editor end the edit, not the dialog.
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) &&
        table_->Editing()) {
        // Passed on, Enter would press the default button 确定 and Esc would reject the dialog,
        // while the user meant just the cell.
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}
