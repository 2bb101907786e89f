// The 列表来源 dialog on Qt's offscreen platform, driven through its widgets, over sources.txt in
// a fresh XDG_CONFIG_HOME per test.
#include "SourcesDialog.h"

#include "ConfigHome.h"
#include "ConfigPaths.h"
#include "FileSizeLimit.h"
#include "ModalWatcher.h"
#include "SourcesFixtures.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <sys/resource.h>

using userconfig::SourcesPath;
namespace fs = std::filesystem;

namespace {

const std::string Small = "# mine\n"
                          "http https://a.example/1.txt\n"
                          "#socks5 https://b.example/5.txt\n"
                          "socks4 https://c.example/4.txt\n";

// Clicks the given button of the next modal message box and records its text.
class BoxAnswer
{
public:
    // Must exist before the click that opens the box: that click does not return until the box is
    // closed, so the answer has to come from a timer that fires inside the box's own event loop.
    explicit BoxAnswer(QMessageBox::StandardButton button)
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Nothing to answer yet, or the box is still on its way to the screen; the next tick,
            // 10 ms later, looks again.
            if (!box || !box->isVisible())
                return;
            // The text is taken before the click, which ends the box. The timer goes on running,
            // so a second box would be answered too and would add a second text; tests check for
            // exactly one.
            texts.push_back(box->text());
            // The box has to offer this button, as button() gives null for one it does not have.
            box->button(button)->click();
        });
        timer_.start();
    }
    std::vector<QString> texts;

private:
    QTimer timer_;
};

// Opens the dialog on the test's own sources.txt and works its table the way a user would, with
// keys and mouse clicks, so that editors, focus and shortcuts are tested along with the data.
class SourcesDialogTest : public ConfigHome
{
protected:
    // Tests that do not look at results leave lastResult empty. The wait is needed because key
    // presses and focus checks depend on the window being active.
    std::unique_ptr<SourcesDialog> Open(SourcesDialog::LastResult lastResult = {})
    {
        auto dialog = std::make_unique<SourcesDialog>(SourcesPath(), std::move(lastResult));
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        return dialog;
    }
    static QStringList Column(const SourcesDialog& dialog, int column)
    {
        QStringList cells;
        // Each cell must hold an item, since item() gives null for an empty one and the result is
        // used unchecked.
        for (int row = 0; row < dialog.Table()->rowCount(); ++row)
            cells << dialog.Table()->item(row, column)->text();
        return cells;
    }
    // The open editor of a row's 地址 cell; nullptr when it is not being edited.
    static QLineEdit* Editor(const SourcesDialog& dialog, int row)
    {
        const QTableWidget* table = dialog.Table();
        // The table keeps an open editor as the index widget of its cell. The cast also gives
        // nullptr when the widget there is not a line edit, such as the combo box of a kind cell.
        return qobject_cast<QLineEdit*>(
            table->indexWidget(table->model()->index(row, SourcesDialog::LocationColumn)));
    }
    // Enter in an editor closes it once the events are handled, as in a running program.
    static void EndEdit(QWidget* editor)
    {
        QTest::keyClick(editor, Qt::Key_Return);
        // Qt puts off part of the closing to the event loop. Without this turn the cell could
        // still have its editor when the caller goes on. The pointer passed in should not be used
        // after this.
        QApplication::processEvents();
    }
    // Types into the 地址 cell of `row` as a user does: open its editor, replace the text.
    static void TypeLocation(SourcesDialog& dialog, int row, const QString& text)
    {
        QTableWidget* table = dialog.Table();
        table->setCurrentCell(row, SourcesDialog::LocationColumn);
        // Making the cell current may have opened the editor already, or it may be open from
        // earlier typing; it is opened only when it is not.
        if (!Editor(dialog, row))
            table->editItem(table->item(row, SourcesDialog::LocationColumn));
        QLineEdit* editor = Editor(dialog, row);
        // Leaves this helper only; the calling test goes on after a failure here.
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        // Clears the old text with a key press, so that an empty `text` is a real edit as well:
        // keyClicks then sends nothing and the Backspace alone empties the cell. The editor stays
        // open, and callers that need it closed use EndEdit.
        QTest::keyClick(editor, Qt::Key_Backspace);
        QTest::keyClicks(editor, text);
    }
    // A mouse click on the tick box of a row's 启用 cell.
    static void ClickTick(SourcesDialog& dialog, int row)
    {
        QTableWidget* table = dialog.Table();
        QStyleOptionViewItem option;
        option.initFrom(table->viewport());
        option.rect = table->visualItemRect(table->item(row, SourcesDialog::EnabledColumn));
        // Without this feature the style would not lay out a tick box, and the rectangle asked for
        // below would not be where the table draws it.
        option.features = QStyleOptionViewItem::HasCheckIndicator;
        const QRect tick =
            table->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, table);
        // Sent to the viewport, because the item rectangle is in its coordinates and it is the
        // widget that takes the table's mouse events.
        QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, tick.center());
    }
    static bool Ticked(const SourcesDialog& dialog, int row)
    {
        return dialog.Table()->item(row, SourcesDialog::EnabledColumn)->checkState() == Qt::Checked;
    }
    std::string Local(const std::string& name, bool create)
    {
        // With `create` false only the path is made up, for tests that need a list file that is
        // not there.
        const fs::path path = Root() / "lists" / name;
        if (create)
            WriteBytes(path, "203.0.113.5:1080\n");
        return path.string();
    }
};

// Each case starts from Small, makes one kind of edit, and compares the whole file after 确定, so a
// change to a line that was not edited would fail too.
TEST_F(SourcesDialogTest, EditsThroughTheWidgetsGiveExactlyTheseBytes)
{
    struct Case
    {
        const char* name;
        std::function<void(SourcesDialog&)> edit;
        // The complete file expected, not just the edited line.
        std::string after;
    };
    // Switching a source off puts "# " before its line, and switching it on takes the mark away:
    // "http …" becomes "# http …", and "#socks5 …" becomes "socks5 …".
    const std::vector<Case> cases = {
        {"add",
         [](SourcesDialog& dialog) {
             // The new row comes after the three of Small, so its index is 3. No kind is chosen
             // here, and the saved line shows that it starts as http.
             dialog.AddButton()->click();
             QLineEdit* editor = Editor(dialog, 3);
             ASSERT_NE(editor, nullptr); // the new row's 地址 is open for typing
             EXPECT_TRUE(editor->hasFocus());
             QTest::keyClicks(editor, "https://d.example/new.txt");
             EndEdit(editor);
         },
         Small + "http https://d.example/new.txt\n"},
        {"disable", [](SourcesDialog& dialog) { ClickTick(dialog, 0); },
         "# mine\n"
         "# http https://a.example/1.txt\n"
         "#socks5 https://b.example/5.txt\n"
         "socks4 https://c.example/4.txt\n"},
        {"enable", [](SourcesDialog& dialog) { ClickTick(dialog, 1); },
         "# mine\n"
         "http https://a.example/1.txt\n"
         "socks5 https://b.example/5.txt\n"
         "socks4 https://c.example/4.txt\n"},
        {"delete",
         [](SourcesDialog& dialog) {
             dialog.Table()->selectRow(1);
             dialog.RemoveButton()->click();
         },
         "# mine\n"
         "http https://a.example/1.txt\n"
         "socks4 https://c.example/4.txt\n"},
        {"kind and location",
         [](SourcesDialog& dialog) {
             QTableWidget* table = dialog.Table();
             // The kind is edited in a combo box, which is found through the cell's index in the
             // same way as the line edit of an address.
             table->editItem(table->item(2, SourcesDialog::KindColumn));
             auto* kinds = qobject_cast<QComboBox*>(
                 table->indexWidget(table->model()->index(2, SourcesDialog::KindColumn)));
             ASSERT_NE(kinds, nullptr);
             kinds->setCurrentText("socks5");
             EndEdit(kinds);
             // Row 1 is switched off and stays so: its address changes, but the "#" and the
             // missing space after it are kept as they were written.
             TypeLocation(dialog, 1, "http://b.example:8080/5");
             EndEdit(Editor(dialog, 1));
         },
         "# mine\n"
         "http https://a.example/1.txt\n"
         "#socks5 http://b.example:8080/5\n"
         "socks5 https://c.example/4.txt\n"},
        {"a mirror typed after the address",
         [](SourcesDialog& dialog) {
             QTableWidget* table = dialog.Table();
             table->setCurrentCell(0, SourcesDialog::LocationColumn);
             table->editItem(table->item(0, SourcesDialog::LocationColumn));
             QLineEdit* editor = Editor(dialog, 0);
             ASSERT_NE(editor, nullptr);
             // Moves the cursor to the end and drops the selection. If the old text were still
             // selected, the first key typed would replace it instead of adding to it.
             editor->end(false);
             QTest::keyClicks(editor, " | https://m.example/1.txt");
             EndEdit(editor);
         },
         "# mine\n"
         "http https://a.example/1.txt | https://m.example/1.txt\n"
         "#socks5 https://b.example/5.txt\n"
         "socks4 https://c.example/4.txt\n"},
        {"defaults",
         [](SourcesDialog& dialog) {
             // Set up before the click, which returns only after the question has been answered.
             BoxAnswer yes(QMessageBox::Yes);
             dialog.DefaultsButton()->click();
             // Inside the lambda this ends the edit only; the loop below still presses 确定 and
             // compares the file.
             ASSERT_EQ(yes.texts.size(), 1u);
             EXPECT_EQ(dialog.Table()->rowCount(), 9);
         },
         DefaultBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(SourcesPath(), Small);
        const std::unique_ptr<SourcesDialog> dialog = Open();
        // Fixes the starting rows, since the edits address them by number.
        ASSERT_EQ(Column(*dialog, SourcesDialog::LocationColumn),
                  QStringList({"https://a.example/1.txt", "https://b.example/5.txt",
                               "https://c.example/4.txt"}));
        EXPECT_EQ(ReadBytes(SourcesPath()), Small); // nothing is written before 确定
        c.edit(*dialog);
        // Edits change the dialog's table alone; the file follows only with the click below.
        EXPECT_EQ(ReadBytes(SourcesPath()), Small);
        ASSERT_TRUE(dialog->OkButton()->isEnabled())
            << dialog->InvalidLabel()->text().toStdString();
        dialog->OkButton()->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(ReadBytes(SourcesPath()), c.after);
    }
}

// Answering No must leave the table as it was, and saving afterwards must give the old bytes, so
// no trace of the defaults may stay behind in the dialog.
TEST_F(SourcesDialogTest, RestoringDefaultsAsksFirst)
{
    WriteBytes(SourcesPath(), Small);
    const std::unique_ptr<SourcesDialog> dialog = Open();
    BoxAnswer no(QMessageBox::No);
    dialog->DefaultsButton()->click();
    ASSERT_EQ(no.texts.size(), 1u);
    EXPECT_EQ(dialog->Table()->rowCount(), 3);
    dialog->OkButton()->click();
    EXPECT_EQ(ReadBytes(SourcesPath()), Small);
}

// Opens and confirms the file without an edit, which must not touch it at all, then makes one
// edit, which must change nothing but its own line.
TEST_F(SourcesDialogTest, HandEditedFileComesBackUntouchedAndItsBadLinesAreNamed)
{
    // A byte order mark, CRLF and LF, comments, a disabled source, a list file that is not there
    // now, unreadable lines and no line end at the very end.
    const std::string& handEdited = HandEdited;
    WriteBytes(SourcesPath(), handEdited);
    ::chmod(SourcesPath().c_str(), 0644);
    struct stat before
    {
    };
    ASSERT_EQ(::stat(SourcesPath().c_str(), &before), 0);

    const std::unique_ptr<SourcesDialog> dialog = Open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("列表来源"));
    // Four rows only: unreadable lines do not become rows but are listed in the problems label.
    EXPECT_EQ(Column(*dialog, SourcesDialog::KindColumn),
              QStringList({"http", "socks5", "socks4", "socks5"}));
    EXPECT_EQ(Column(*dialog, SourcesDialog::LocationColumn),
              QStringList({"https://a.example/list.txt", "https://b.example:8443/s5?x=1",
                           "/srv/lists/my socks4.txt", "file:///srv/lists/s5.txt"}));
    EXPECT_TRUE(Ticked(*dialog, 0));
    EXPECT_FALSE(Ticked(*dialog, 1));
    EXPECT_FALSE(dialog->ProblemsLabel()->isHidden());
    const QString problems = dialog->ProblemsLabel()->text();
    // Counted in lines of the file, comments included, so that the line can be found in a text
    // editor. The label for invalid addresses counts table rows instead.
    EXPECT_TRUE(problems.contains(QStringLiteral("第 5 行：未知类型 ftp")))
        << problems.toStdString();
    EXPECT_TRUE(problems.contains(QStringLiteral("第 8 行：地址无效：缺少主机名")))
        << problems.toStdString();
    // A list file named in the file may come and go between runs: it does not stop 确定.
    EXPECT_TRUE(dialog->OkButton()->isEnabled());
    EXPECT_TRUE(dialog->InvalidLabel()->isHidden());

    dialog->OkButton()->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(ReadBytes(SourcesPath()), handEdited);
    struct stat after
    {
    };
    ASSERT_EQ(::stat(SourcesPath().c_str(), &after), 0);
    // A save that replaced the file by a new one would change the inode even if the bytes were the
    // same.
    EXPECT_EQ(after.st_ino, before.st_ino); // not even written again
    // Differs from the 0600 that a newly created file gets, so a file made afresh would show here
    // as well.
    EXPECT_EQ(ModeOf(SourcesPath()), 0644u);

    // An edit changes its line only, in the file's own line ends.
    const std::unique_ptr<SourcesDialog> again = Open();
    ClickTick(*again, 1);
    again->OkButton()->click();
    std::string expected = handEdited;
    // Takes one character away, the "#" of the first "#socks5", and leaves the byte order mark,
    // the mixed line ends and the open last line in the expected bytes.
    expected.replace(expected.find("#socks5"), 7, "socks5");
    EXPECT_EQ(ReadBytes(SourcesPath()), expected);
}

// Each text is typed into row 1, and the same verdict must appear in the cell, its editor, the
// label and the state of 确定.
TEST_F(SourcesDialogTest, AnInvalidAddressIsMarkedAndCannotBeSaved)
{
    const std::string there = Local("there.txt", true);
    const std::string missing = Local("missing.txt", false);
    struct Case
    {
        std::string typed;
        std::string problem; // empty: valid
    };
    const std::vector<Case> cases = {
        {"https://ok.example/list.txt", ""},
        {there, ""},
        {"file://" + there, ""},
        {missing, "文件 " + missing + " 不存在"},
        {"file://" + missing, "文件 " + missing + " 不存在"},
        {"ftp://a.example/x", "不支持 ftp://，须为 http:// 或 https://"},
        {"lists/http.txt", "须为 http:// 或 https:// 网址，或本地文件的绝对路径"},
        {"http://a.example:99999/", "端口 99999 无效（须为 1–65535）"},
        {"", "地址为空"},
        // Alternatives are edited as part of the address: each one tried is checked.
        {"https://ok.example/l.txt | #ftp://old.example/ | " + there, ""},
        {"https://ok.example/l.txt | " + missing, "第 2 个地址：文件 " + missing + " 不存在"},
        {"https://ok.example/l.txt | ", "第 2 个地址：地址为空"},
        {"#https://ok.example/l.txt | #" + there, "所有地址都已注释掉"},
    };
    // Written once for all cases: none of them saves, so the file stays Small throughout.
    WriteBytes(SourcesPath(), Small);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        const std::unique_ptr<SourcesDialog> dialog = Open();
        TypeLocation(*dialog, 1, QString::fromStdString(c.typed));
        // Checked at every key, before the edit ends.
        QTableWidgetItem* cell = dialog->Table()->item(1, SourcesDialog::LocationColumn);
        EXPECT_EQ(cell->toolTip().toStdString(), c.problem);
        EXPECT_EQ(dialog->OkButton()->isEnabled(), c.problem.empty());
        EXPECT_EQ(Editor(*dialog, 1)->toolTip().toStdString(), c.problem);
        EXPECT_EQ(dialog->InvalidLabel()->isHidden(), c.problem.empty());
        if (!c.problem.empty()) {
            EXPECT_EQ(dialog->InvalidLabel()->text().toStdString(),
                      "表格第 2 行的地址无效：" + c.problem);
            EXPECT_NE(cell->background().color(), QColor());
            // Neither Enter in the editor nor Enter in the table saves it.
            EndEdit(Editor(*dialog, 1));
            QTest::keyClick(dialog->Table(), Qt::Key_Return);
            EXPECT_TRUE(dialog->isVisible());
            // Rejected is also the result of a dialog that has not finished, so the visibility
            // check above is what shows that it is still open.
            EXPECT_EQ(dialog->result(), QDialog::Rejected);
            EXPECT_EQ(ReadBytes(SourcesPath()), Small);
        }
        // Valid texts are thrown away too; saving is covered by other tests.
        dialog->reject();
    }
}

TEST_F(SourcesDialogTest, TheFirstOfSeveralBadRowsIsNamedUntilAllAreFixed)
{
    WriteBytes(SourcesPath(), Small);
    const std::unique_ptr<SourcesDialog> dialog = Open();
    // The lower row is spoiled first, so that the label must pick the first bad row in table order
    // and not the one typed first.
    TypeLocation(*dialog, 2, "nowhere");
    TypeLocation(*dialog, 0, "https://a.example/x y");
    EXPECT_EQ(dialog->InvalidLabel()->text(),
              QStringLiteral("表格第 1 行的地址无效：地址里不能有空格或控制字符"));
    // Row 0 is good again, so the label moves on to index 2, which it calls row 3.
    TypeLocation(*dialog, 0, "https://a.example/xy");
    EXPECT_EQ(dialog->InvalidLabel()->text(),
              QStringLiteral("表格第 3 行的地址无效：须为 http:// 或 https:// 网址，或本地文件的"
                             "绝对路径"));
    EXPECT_FALSE(dialog->OkButton()->isEnabled());
    dialog->Table()->selectRow(2);
    dialog->RemoveButton()->click(); // a bad row can also go
    EXPECT_TRUE(dialog->OkButton()->isEnabled());
    EXPECT_TRUE(dialog->InvalidLabel()->isHidden());
}

// Whatever was edited, leaving by 取消 or Esc keeps the file as it was, and where there was none,
// none may appear.
TEST_F(SourcesDialogTest, CancelAndEscWriteNothing)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> before; // nullopt: no file
        bool byEsc;
    };
    const std::vector<Case> cases = {
        {"取消", Small, false},
        {"Esc", Small, true},
        {"取消 without a file", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before left, so that the case with nullopt really starts without a
        // file.
        fs::remove_all(Root() / "config");
        if (c.before)
            WriteBytes(SourcesPath(), *c.before);
        const std::unique_ptr<SourcesDialog> dialog = Open();
        dialog->AddButton()->click();
        QTest::keyClicks(Editor(*dialog, 3), "https://d.example/new.txt");
        EndEdit(Editor(*dialog, 3));
        ClickTick(*dialog, 0);
        dialog->Table()->selectRow(1);
        dialog->RemoveButton()->click();
        if (c.byEsc)
            QTest::keyClick(dialog->Table(), Qt::Key_Escape);
        else
            dialog->CancelButton()->click();
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        EXPECT_FALSE(dialog->isVisible());
        // The defaults shown when there is no file are only a proposal, so cancelling must not
        // write them.
        if (c.before)
            EXPECT_EQ(ReadBytes(SourcesPath()), *c.before);
        else
            EXPECT_FALSE(fs::exists(SourcesPath()));
    }
}

// Opening alone creates nothing. Here 确定 writes even without an edit, unlike for an existing file
// that was not changed, because the defaults are not on disk yet.
TEST_F(SourcesDialogTest, WithoutAFileTheDefaultsShowAndOkWritesThem)
{
    const std::unique_ptr<SourcesDialog> dialog = Open();
    EXPECT_FALSE(fs::exists(SourcesPath()));
    EXPECT_EQ(dialog->Table()->rowCount(), 9);
    dialog->OkButton()->click();
    EXPECT_EQ(ReadBytes(SourcesPath()), DefaultBytes);
    EXPECT_EQ(ModeOf(SourcesPath()), 0600u);
}

TEST_F(SourcesDialogTest, KeyboardTogglesRemovesSavesAndMovesThroughTheButtons)
{
    WriteBytes(SourcesPath(), Small);
    const std::unique_ptr<SourcesDialog> dialog = Open();
    QTableWidget* table = dialog->Table();
    EXPECT_TRUE(table->hasFocus());

    // Space is pressed on the address column, not on the tick box, and must still switch the row
    // on and off.
    table->setCurrentCell(0, SourcesDialog::LocationColumn);
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_FALSE(Ticked(*dialog, 0));
    EXPECT_EQ(Editor(*dialog, 0), nullptr); // Space opens no editor
    QTest::keyClick(table, Qt::Key_Space);
    EXPECT_TRUE(Ticked(*dialog, 0));

    // Moves to row 1, so Delete takes b.example. The row after it, c.example, moves up to index 1
    // and becomes the current one.
    QTest::keyClick(table, Qt::Key_Down);
    QTest::keyClick(table, Qt::Key_Delete);
    EXPECT_EQ(Column(*dialog, SourcesDialog::LocationColumn),
              QStringList({"https://a.example/1.txt", "https://c.example/4.txt"}));
    EXPECT_EQ(table->currentRow(), 1); // Delete again would take the next one

    // Tab leaves the table and goes through the buttons in their order.
    std::vector<QWidget*> chain;
    // Six presses for six buttons. Each key goes to the widget that has the focus at that moment,
    // and the first one must leave the table instead of walking through its cells.
    for (int i = 0; i < 6; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        chain.push_back(QApplication::focusWidget());
    }
    EXPECT_EQ(chain, (std::vector<QWidget*>{dialog->AddButton(), dialog->RemoveButton(),
                                            dialog->AddFileButton(), dialog->DefaultsButton(),
                                            dialog->OkButton(), dialog->CancelButton()}));

    // Alt+D is 删除; Enter is 确定 wherever the focus is.
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_D, Qt::AltModifier);
    // A button's mnemonic shows the button pressed for a moment before it clicks.
    EXPECT_TRUE(QTest::qWaitFor([&] { return table->rowCount() == 1; }));
    // Pressed on a button that would otherwise open the file chooser: Enter must confirm the
    // dialog, not click the focused button.
    QTest::keyClick(dialog->AddFileButton(), Qt::Key_Return);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // Delete took the socks5 source and Alt+D the http one. The comment at the top is not tied to
    // a source and stays.
    EXPECT_EQ(ReadBytes(SourcesPath()), "# mine\nsocks4 https://c.example/4.txt\n");
}

TEST_F(SourcesDialogTest, AddFromFileTakesTheChosenPath)
{
    const std::string socks5 = Local("my-socks5.txt", true);
    const std::string gone = Local("gone.txt", false);
    WriteBytes(SourcesPath(), Small);
    const std::unique_ptr<SourcesDialog> dialog = Open();
    // One answer per click, in order: an empty string for a cancelled chooser, a path with no
    // file, and a file that exists.
    std::vector<QString> answers = {QString(), QString::fromStdString(gone),
                                    QString::fromStdString(socks5)};
    // Stands in for the real file dialog. Each call uses up one answer, so there must not be more
    // clicks than answers.
    dialog->SetFileChooser([&](QWidget* parent) {
        EXPECT_EQ(parent, dialog.get());
        const QString answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    });

    dialog->AddFileButton()->click(); // chooser cancelled
    EXPECT_EQ(dialog->Table()->rowCount(), 3);
    dialog->AddFileButton()->click();
    // A path that does not exist still gets its row, and is then refused like a typed one.
    EXPECT_EQ(dialog->Table()->rowCount(), 4);
    EXPECT_FALSE(dialog->OkButton()->isEnabled()); // the file is not there
    dialog->Table()->selectRow(3);
    dialog->RemoveButton()->click();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::AltModifier);
    // A button's mnemonic shows the button pressed for a moment before it clicks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->Table()->rowCount() == 4; }));
    // The test picks no kind, and a row from the plain add button starts as http, so socks5 was
    // worked out for this file, whose name contains it.
    EXPECT_EQ(dialog->Table()->item(3, SourcesDialog::KindColumn)->text(), "socks5");
    EXPECT_EQ(dialog->Table()->currentRow(), 3);
    dialog->OkButton()->click();
    EXPECT_EQ(ReadBytes(SourcesPath()), Small + "socks5 " + socks5 + "\n");
}

TEST_F(SourcesDialogTest, LastResultsShowPerLocation)
{
    using State = SourceOutcome::State;
    using namespace std::chrono_literals;
    // Keyed by address. The last one is not in Small, so it can only show up after it has been
    // typed in.
    const std::map<std::string, SourceOutcome> results = {
        {"https://a.example/1.txt", {State::Fetched, 1234, 800ms, "", 0}},
        {"https://c.example/4.txt", {State::Failed, 0, 0ms, "HTTP 404", 0}},
        {"https://d.example/new.txt", {State::Fetched, 0, 100ms, "", 0}},
    };
    WriteBytes(SourcesPath(), Small);
    const std::unique_ptr<SourcesDialog> dialog = Open([&](const std::string& location) {
        const auto found = results.find(location);
        // An address without a result gives a default SourceOutcome, which the table shows as 未获取.
        return found == results.end() ? SourceOutcome{} : found->second;
    });
    EXPECT_EQ(Column(*dialog, SourcesDialog::ResultColumn),
              QStringList({"1,234 条，0.8 秒", "未获取", "失败：HTTP 404"}));
    // Row 1 had no result. With the new address its result is looked up again, while the editor is
    // still open.
    TypeLocation(*dialog, 1, "https://d.example/new.txt");
    EXPECT_EQ(dialog->Table()->item(1, SourcesDialog::ResultColumn)->text(), "未找到代理");
    const Qt::ItemFlags flags = dialog->Table()->item(0, SourcesDialog::ResultColumn)->flags();
    EXPECT_FALSE(flags & Qt::ItemIsEditable);
}

// Saving can fail because the write itself fails or because the file is no longer the one that was
// opened. Either way there is one error box, the dialog stays open with its edits, and the file on
// disk is left alone.
TEST_F(SourcesDialogTest, AFileThatCannotBeWrittenNowStaysAsItIs)
{
    struct Case
    {
        const char* name;
        std::function<void()> meanwhile; // after opening, before 确定
        // Makes the write itself fail, by a limit on the size of files.
        bool limitFileSize;
        std::string after;
        // Only a part of the message that must be in it, not the whole text.
        const char* says;
    };
    const std::string byHand = "# edited by hand meanwhile\n";
    const std::vector<Case> cases = {
        {"write fails", [] {}, true, Small, "sources.txt"},
        {"changed meanwhile", [&] { WriteBytes(SourcesPath(), byHand); }, false, byHand,
         "被改动过"},
        {"removed meanwhile", [] { fs::remove(SourcesPath()); }, false, "", "被改动过"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(SourcesPath(), Small);
        const std::unique_ptr<SourcesDialog> dialog = Open();
        // An edit is needed, as an unchanged file would not be written and nothing could fail.
        ClickTick(*dialog, 0);
        c.meanwhile();

        // Created before the click, since the error box keeps the click from returning until
        // something closes it.
        ModalWatcher watcher;
        {
            // Lasts for the click alone, so that the WriteBytes of the next case is not limited as
            // well.
            const FileSizeLimit limit(c.limitFileSize);
            dialog->OkButton()->click();
        }

        ASSERT_EQ(watcher.Seen().size(), 1u);
        EXPECT_EQ(watcher.Seen()[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(watcher.Seen()[0].text.contains(QString::fromUtf8(c.says)))
            << watcher.Seen()[0].text.toStdString();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_FALSE(Ticked(*dialog, 0)); // the edit is still there to try again
        EXPECT_EQ(ReadBytes(SourcesPath()), c.after);
        // No half-written or temporary file may stay beside sources.txt after a failed save.
        EXPECT_EQ(OthersIn(SourcesPath().parent_path(), "sources.txt"), std::vector<std::string>());
        dialog->reject();
    }
}

TEST_F(SourcesDialogTest, AFileThatCannotBeReadCannotBeSavedOver)
{
    // Makes reading fail in a way that differs from a missing file, which would bring up the
    // defaults.
    fs::create_directories(SourcesPath()); // a folder where the file should be
    const std::unique_ptr<SourcesDialog> dialog = Open();
    EXPECT_FALSE(dialog->OkButton()->isEnabled());
    // Restoring defaults is barred too, since it would offer to replace content that the dialog
    // was unable to read.
    EXPECT_FALSE(dialog->DefaultsButton()->isEnabled());
    EXPECT_TRUE(dialog->InvalidLabel()->text().startsWith(QStringLiteral("无法读取列表来源文件")))
        << dialog->InvalidLabel()->text().toStdString();
    EXPECT_TRUE(fs::is_directory(SourcesPath()));
}

} // namespace
