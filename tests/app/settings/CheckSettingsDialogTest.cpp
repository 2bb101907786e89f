// The 检测设置 dialog on Qt's offscreen platform, driven through its widgets, over quillbox.conf in
// a fresh XDG_CONFIG_HOME per test.
#include "CheckSettingsDialog.h"

#include "ConfigHome.h"
#include "ConfigPaths.h"
#include "DirectRules.h"
#include "ModalWatcher.h"
#include "OwnCountryFile.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <sys/resource.h>

using userconfig::SettingsPath;
namespace fs = std::filesystem;

namespace {

// Written by hand: comments of both kinds, CRLF, a key before any group, unknown keys and an
// unknown group, odd spacing, and no line end at the very end.
const std::string HandWritten = "; my quillbox settings\r\n"
                                "theme=dark\r\n"
                                "\r\n"
                                "[check]\r\n"
                                "# how long to wait\r\n"
                                "timeout=20\r\n"
                                "colour = 绿色\r\n"
                                "https = yes\r\n"
                                "\r\n"
                                "[later]\r\n"
                                "x = [not a group]\r\n"
                                "[gateway]\r\n"
                                "strategy = rotate";

// Changes the first match only, in a copy, so HandWritten itself stays whole. When `from` is
// absent, find() gives npos and replace() throws std::out_of_range, so a mistyped expectation
// fails loudly instead of comparing against unchanged text.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

// fromStdString reads the bytes as UTF-8, which is what lets the Chinese expectations kept in
// std::string be typed into widgets.
QString Q(const std::string& text)
{
    return QString::fromStdString(text);
}

// The own country is kept in the state folder: a fresh one too, empty until a test saves it.
class CheckSettingsDialogTest : public ConfigAndStateHome
{
protected:
    // A failed ASSERT in here returns from this helper only. The calling test runs on, marked as
    // failed.
    static void SaveOwnCountry(const std::string& code)
    {
        std::string error;
        ASSERT_TRUE(userconfig::SaveOwnCountry(userconfig::OwnCountryPath(), code, error)) << error;
    }
    // Picks the entry by its whole text, so a changed wording fails here. The check also keeps -1
    // away from setCurrentIndex, which would clear the selection instead of choosing.
    static void Choose(QComboBox* box, const QString& text)
    {
        const int index = box->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        box->setCurrentIndex(index);
    }

    // Call this after the file, the own country and the limits are set up: the tests check what
    // the dialog made of them right after it opens. It waits for the window to be active because
    // focus, Tab and mnemonics depend on that. The wait is an EXPECT since ASSERT cannot be used
    // in a function that returns a value.
    std::unique_ptr<CheckSettingsDialog> Open()
    {
        auto dialog = std::make_unique<CheckSettingsDialog>(SettingsPath());
        dialog->show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
        return dialog;
    }
    // Replaces what the field holds as a user does: select all, erase, type.
    static void Type(QLineEdit* edit, const QString& text)
    {
        // Backspace does the erasing, so an empty `text` leaves an empty field, which several
        // bad-value cases need. Keys arrive one at a time, so the dialog also sees what lies
        // between: typing 30 over 20 passes through an empty field and 3.
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }
    // There is no Backspace here: the first typed digit replaces the selected number. An empty
    // `text` would therefore leave the old number in place, unlike in the overload for line edits.
    static void Type(QSpinBox* spin, const QString& text)
    {
        spin->setFocus(Qt::OtherFocusReason);
        spin->selectAll(); // the number, not its unit
        QTest::keyClicks(spin, text);
    }
    // The label whose mnemonic leads to `field`; nullptr when there is none.
    static QLabel* CaptionOf(const QWidget* field)
    {
        // Searches the whole window, however deeply the labels are nested, and goes by the buddy
        // link rather than by position or wording.
        for (QLabel* label : field->window()->findChildren<QLabel*>()) {
            if (label->buddy() == field)
                return label;
        }
        return nullptr;
    }
    // A file swapped in by a rename has another inode number, so this shows a replacement that
    // comparing bytes would miss. `st` starts zeroed, so a failed stat() gives 0 and not a stray
    // value.
    static ::ino_t InodeOf(const fs::path& path)
    {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    }
};

// Each case compares the whole file. HandWritten ends inside [gateway] without a line end, so a
// new gateway key first gets the missing CRLF and then its own line. A new [check] key goes right
// after `https = yes`, before the blank line that parts the groups.
TEST_F(CheckSettingsDialogTest, AnEditChangesItsKeyOnlyAndTheRestOfTheFileStaysToTheByte)
{
    struct Case
    {
        const char* name;
        std::function<void(CheckSettingsDialog&)> edit;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"in place", [](CheckSettingsDialog& d) { Type(d.TimeoutEdit(), "30"); },
         Replaced(HandWritten, "timeout=20", "timeout=30")},
        {"new key in its group", [](CheckSettingsDialog& d) { Type(d.PortEdit(), "20000"); },
         HandWritten + "\r\nport = 20000\r\n"},
        {"tick box", [](CheckSettingsDialog& d) { d.DetectTypeBox()->click(); },
         Replaced(HandWritten, "https = yes\r\n", "https = yes\r\ndetect_type = false\r\n")},
        {"judge off",
         [](CheckSettingsDialog& d) {
             // HandWritten has no judge key, so the box starts at its default, ticked, and one
             // click turns it off. The address field must go with it.
             d.JudgeBox()->click();
             EXPECT_FALSE(d.JudgeUrlEdit()->isEnabled());
         },
         Replaced(HandWritten, "https = yes\r\n", "https = yes\r\njudge = false\r\n")},
        {"another judge",
         [](CheckSettingsDialog& d) { Type(d.JudgeUrlEdit(), "http://judge.example/azenv.php"); },
         Replaced(HandWritten, "https = yes\r\n",
                  "https = yes\r\njudge_url = http://judge.example/azenv.php\r\n")},
        {"choice", [](CheckSettingsDialog& d) { d.StrategyBox()->setCurrentIndex(0); },
         Replaced(HandWritten, "strategy = rotate", "strategy = fastest")},
        {"per site",
         [](CheckSettingsDialog& d) { Choose(d.StrategyBox(), QStringLiteral("按站点固定")); },
         Replaced(HandWritten, "strategy = rotate", "strategy = per-site")},
        {"which proxies the gateway takes",
         [](CheckSettingsDialog& d) {
             // Neither key is in the file, so these two are the defaults.
             EXPECT_EQ(d.AnonymityBox()->currentText(), QStringLiteral("普匿和高匿"));
             EXPECT_EQ(d.CountriesEdit()->text(), "");
             // Two fields are changed before one save, and both keys land at the end of [gateway].
             // The codes are tidied on the way: `!cn, ru` is written as `!CN,RU`.
             d.AnonymityBox()->setCurrentIndex(
                 d.AnonymityBox()->findText(QStringLiteral("只用高匿")));
             Type(d.CountriesEdit(), "!cn, ru");
         },
         HandWritten + "\r\nanonymity = elite\r\ncountries = !CN,RU\r\n"},
        // The HTTPS address follows an https:// check address, and is left to follow in the file.
        {"https address follows",
         [](CheckSettingsDialog& d) {
             Type(d.UrlEdit(), "https://probe.example/ok.txt");
             EXPECT_EQ(d.HttpsUrlEdit()->text(), "https://probe.example/ok.txt");
         },
         Replaced(HandWritten, "https = yes\r\n",
                  "https = yes\r\nurl = https://probe.example/ok.txt\r\n")},
        {"typed back as it was",
         [](CheckSettingsDialog& d) {
             // 21 differs from the file, 20 does not. What counts is the value at 确定, not that the
             // field was touched, so nothing may be written.
             Type(d.TimeoutEdit(), "21");
             Type(d.TimeoutEdit(), "20");
         },
         HandWritten},
        {"direct entries",
         [](CheckSettingsDialog& d) {
             // With no direct key the field shows the built-in list. The typed entries are written
             // in lower case and without the spaces around them.
             EXPECT_EQ(d.DirectEdit()->text(), Q(std::string(routing::kDefaultDirectText)));
             Type(d.DirectEdit(), " Intranet.Example, *.corp.example,10.0.0.0/8 ,.local");
         },
         HandWritten + "\r\ndirect = intranet.example,*.corp.example,10.0.0.0/8,.local\r\n"},
        {"direct entries as they were, in other spellings",
         [](CheckSettingsDialog& d) {
             // An upper-case LOCALHOST and a trailing comma are added to the default list. The
             // list still means the same, so no direct key may appear in the file.
             Type(d.DirectEdit(), Q(std::string(routing::kDefaultDirectText) + ",LOCALHOST,"));
         },
         HandWritten},
        {"listed countries direct",
         [](CheckSettingsDialog& d) {
             // The codes field opens only with 指定国家…, so the choice has to come before the typing.
             // `cn, hk` is then written as `CN,HK`.
             EXPECT_EQ(d.DirectCountriesBox()->currentText(), QStringLiteral("不直连"));
             EXPECT_FALSE(d.DirectCountryCodesEdit()->isEnabled());
             Choose(d.DirectCountriesBox(), QStringLiteral("指定国家…"));
             EXPECT_TRUE(d.DirectCountryCodesEdit()->isEnabled());
             Type(d.DirectCountryCodesEdit(), "cn, hk");
         },
         HandWritten + "\r\ndirect_countries = CN,HK\r\n"},
        {"codes typed, then 不直连 again",
         [](CheckSettingsDialog& d) {
             // CHN has three letters and blocks 确定. Going back to 不直连 must take the codes out of
             // the check as well, or the disabled field would keep the button off with no way for
             // the user to mend it.
             Choose(d.DirectCountriesBox(), QStringLiteral("指定国家…"));
             Type(d.DirectCountryCodesEdit(), "CHN");
             EXPECT_FALSE(d.OkButton()->isEnabled());
             Choose(d.DirectCountriesBox(), QStringLiteral("不直连"));
             EXPECT_FALSE(d.DirectCountryCodesEdit()->isEnabled());
         },
         HandWritten},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Written afresh each round, since the case before may have saved its change.
        WriteBytes(SettingsPath(), HandWritten);
        // Taken after the file is written and before the dialog can save, so a different number
        // later can only come from the save.
        const auto inode = InodeOf(SettingsPath());
        const std::unique_ptr<CheckSettingsDialog> dialog = Open();
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("检测设置"));
        EXPECT_EQ(dialog->TimeoutEdit()->text(), "20");
        EXPECT_TRUE(dialog->HttpsBox()->isChecked());
        EXPECT_EQ(dialog->StrategyBox()->currentText(), QStringLiteral("轮换"));
        // The unknown keys `theme` and `colour` and the unknown group [later] are no cause for a
        // warning.
        EXPECT_TRUE(dialog->WarningsLabel()->isHidden());
        c.edit(*dialog);
        EXPECT_EQ(ReadBytes(SettingsPath()), HandWritten); // nothing is written before 确定
        // click() on a disabled button does nothing, so without this check the failure would show
        // only further down and without its reason, which the label gives.
        ASSERT_TRUE(dialog->OkButton()->isEnabled())
            << dialog->InvalidLabel()->text().toStdString();
        dialog->OkButton()->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(ReadBytes(SettingsPath()), c.after);
        // Equal bytes would also result from writing the same text again. The inode tells the two
        // apart, at least for a save that moves a new file into place.
        if (c.after == HandWritten) {
            EXPECT_EQ(InodeOf(SettingsPath()), inode); // not even written again
        }
    }
}

// Each case spoils one field in a fresh dialog, checks every sign of it, then mends the field and
// checks that the signs are gone.
TEST_F(CheckSettingsDialogTest, EachBadValueIsNamedAtItsFieldAndCannotBeSaved)
{
    struct Case
    {
        // A pointer to the getter, because the table is built before any dialog exists and each
        // case opens its own.
        QLineEdit* (CheckSettingsDialog::*field)() const;
        std::string typed, name, reason;
    };
    // Most numbers sit just past a limit: 0 and 61 for 1–60, 8193 for 1–8192, 65536 for the
    // highest port. An empty number is reported as empty, not as no integer. Where a list has two
    // bad entries both are named, while the valid example.org between them is not.
    const std::vector<Case> cases = {
        {&CheckSettingsDialog::UrlEdit, "ftp://a.example/", "检测地址",
         "网址无效：不支持 ftp://，须为 http:// 或 https://"},
        {&CheckSettingsDialog::UrlEdit, "", "检测地址", "网址无效：地址为空"},
        {&CheckSettingsDialog::UrlEdit, "http://a.example:99999/", "检测地址",
         "网址无效：端口 99999 无效（须为 1–65535）"},
        {&CheckSettingsDialog::ConnectTimeoutEdit, "0", "连接超时", "超出范围 1–60：0"},
        {&CheckSettingsDialog::ConnectTimeoutEdit, "5s", "连接超时", "不是整数：5s"},
        {&CheckSettingsDialog::TimeoutEdit, "61", "总超时", "超出范围 1–60：61"},
        {&CheckSettingsDialog::TimeoutEdit, "", "总超时", "不能为空"},
        {&CheckSettingsDialog::ParallelEdit, "8193", "同时检测", "超出范围 1–8192：8193"},
        {&CheckSettingsDialog::ParallelEdit, "-1", "同时检测", "超出范围 1–8192：-1"},
        {&CheckSettingsDialog::HttpsUrlEdit, "http://plain.example/", "HTTPS 地址",
         "网址无效：须以 https:// 开头"},
        {&CheckSettingsDialog::HttpsUrlEdit, "https://", "HTTPS 地址", "网址无效：缺少主机名"},
        {&CheckSettingsDialog::JudgeUrlEdit, "https://judge.example/", "回显网页",
         "网址无效：须以 http:// 开头"},
        {&CheckSettingsDialog::PortEdit, "80", "端口", "超出范围 1024–65535：80"},
        {&CheckSettingsDialog::PortEdit, "65536", "端口", "超出范围 1024–65535：65536"},
        {&CheckSettingsDialog::CountriesEdit, "USA", "国家",
         "国家代码无效：USA（用两个字母的代码，如 US,JP 或 !CN）"},
        {&CheckSettingsDialog::DirectEdit, "example.org, a..b", "直连", "无法识别的条目 a..b"},
        {&CheckSettingsDialog::DirectEdit, "10.0.0.0/33,example.org,ex ample.org", "直连",
         "无法识别的条目 10.0.0.0/33、ex ample.org"},
        {&CheckSettingsDialog::DirectCountryCodesEdit, "own,CHN", "直连国家",
         "国家代码无效：CHN（用两个字母的代码，如 CN,HK，或 own 表示本国）"},
        {&CheckSettingsDialog::DirectCountryCodesEdit, "", "直连国家", "不能为空"},
    };
    // Countries listed, so that their codes can be typed.
    const std::string before = "[check]\ntimeout = 20\n[gateway]\ndirect_countries = CN\n";
    // Once is enough for the whole loop: no case gets to save, and each compares the file with
    // this text.
    WriteBytes(SettingsPath(), before);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.typed);
        const std::unique_ptr<CheckSettingsDialog> dialog = Open();
        // The parentheses around the member access are needed, as the call would otherwise bind
        // before `.*`.
        QLineEdit* edit = ((*dialog).*c.field)();
        // The loaded text and the plain background are noted before the field is spoilt. Typing
        // that text back later must bring that colour back too.
        const QString good = edit->text();
        const QColor base = edit->palette().color(QPalette::Base);
        Type(edit, Q(c.typed));
        // The tooltip holds the reason alone, while the label puts the field's name before it. For
        // 61 in the total timeout they read 超出范围 1–60：61 and 总超时：超出范围 1–60：61.
        EXPECT_EQ(edit->toolTip().toStdString(), c.reason);
        EXPECT_NE(edit->palette().color(QPalette::Base), base);
        EXPECT_FALSE(dialog->InvalidLabel()->isHidden());
        EXPECT_EQ(dialog->InvalidLabel()->text().toStdString(), c.name + "：" + c.reason);
        EXPECT_FALSE(dialog->OkButton()->isEnabled());

        // Enter in the field saves nothing.
        QTest::keyClick(edit, Qt::Key_Return);
        // Enter saves when the fields are valid, as the keyboard test shows, so it must respect
        // the disabled button too.
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(ReadBytes(SettingsPath()), before);

        Type(edit, good); // fixed: nothing marked any more
        EXPECT_TRUE(edit->toolTip().isEmpty());
        EXPECT_EQ(edit->palette().color(QPalette::Base), base);
        EXPECT_TRUE(dialog->InvalidLabel()->isHidden());
        EXPECT_TRUE(dialog->OkButton()->isEnabled());
        dialog->reject();
    }

    // With two bad fields the label names the first, until it is fixed.
    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    // The port is spoilt first, yet the label names 连接超时: first means first in the form, not first
    // typed. Once that field holds 7 the port's reason takes its place, and 确定 stays off
    // throughout.
    Type(dialog->PortEdit(), "1");
    Type(dialog->ConnectTimeoutEdit(), "x");
    EXPECT_EQ(dialog->InvalidLabel()->text(), QStringLiteral("连接超时：不是整数：x"));
    Type(dialog->ConnectTimeoutEdit(), "7");
    EXPECT_EQ(dialog->InvalidLabel()->text(), QStringLiteral("端口：超出范围 1024–65535：1"));
    EXPECT_FALSE(dialog->OkButton()->isEnabled());
}

TEST_F(CheckSettingsDialogTest, HandEditedBadValuesShowTheirWarningsAndTheDefaultsInForce)
{
    // Bad values next to good ones: 99 is outside 1–60, 5000 outside 1–1000, `random` is no
    // strategy, and one of two direct entries is malformed. `parallel` and `https` are valid and
    // must come through as written.
    const std::string bad = "[check]\n"
                            "timeout = 99\n"
                            "parallel = 8\n"
                            "https = no\n"
                            "[gateway]\n"
                            "strategy = random\n"
                            "direct = Example.org, a..b\n"
                            "keep = 5000\n";
    WriteBytes(SettingsPath(), bad);
    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    EXPECT_FALSE(dialog->WarningsLabel()->isHidden());
    const QString warnings = dialog->WarningsLabel()->text();
    EXPECT_TRUE(
        warnings.contains(QStringLiteral("[check] timeout：超出范围 1–60：99，改用默认值 10")))
        << warnings.toStdString();
    EXPECT_TRUE(warnings.contains(
        QStringLiteral("[gateway] strategy：未知策略 random（可用 fastest、rotate、per-site），"
                       "改用默认值 fastest")))
        << warnings.toStdString();
    // A bad direct entry is left out; the rest are in force.
    EXPECT_TRUE(warnings.contains(QStringLiteral("[gateway] direct：无法识别的条目 a..b，已跳过")))
        << warnings.toStdString();
    EXPECT_TRUE(
        warnings.contains(QStringLiteral("[gateway] keep：超出范围 1–1000：5000，改用默认值 20")))
        << warnings.toStdString();
    // From here the fields are checked against what is in force: the default where a value was
    // refused, the file's value where it was good.
    EXPECT_EQ(dialog->KeepSpin()->value(), 20);
    // Only the malformed entry is lost. The other is kept and shown in lower case, and since the
    // field now holds a valid list it is not marked.
    EXPECT_EQ(dialog->DirectEdit()->text(), "example.org");
    EXPECT_TRUE(dialog->DirectEdit()->toolTip().isEmpty());
    EXPECT_EQ(dialog->TimeoutEdit()->text(), "10");
    EXPECT_EQ(dialog->ParallelEdit()->text(), "8");
    EXPECT_EQ(dialog->StrategyBox()->currentText(), QStringLiteral("最快"));
    EXPECT_TRUE(dialog->TimeoutEdit()->toolTip().isEmpty()); // the default in force is fine
    // `no` is read as off, and that disables the HTTPS address together with its caption.
    EXPECT_FALSE(dialog->HttpsBox()->isChecked());
    EXPECT_FALSE(dialog->HttpsUrlEdit()->isEnabled());
    // An ASSERT, because the next line follows the pointer.
    ASSERT_NE(CaptionOf(dialog->HttpsUrlEdit()), nullptr);
    EXPECT_FALSE(CaptionOf(dialog->HttpsUrlEdit())->isEnabled());
    EXPECT_TRUE(dialog->OkButton()->isEnabled());

    // A change elsewhere leaves the bad values as the user wrote them.
    Type(dialog->ParallelEdit(), "9");
    dialog->OkButton()->click();
    // The dialog shows 10 for the timeout, yet `timeout = 99` stays in the file. A default
    // standing in for a bad value is not an edit, so the save must not turn it into one.
    EXPECT_EQ(ReadBytes(SettingsPath()), Replaced(bad, "parallel = 8", "parallel = 9"));
}

TEST_F(CheckSettingsDialogTest, RestoringDefaultsWritesOnlyTheKeysThatDiffer)
{
    // Addresses and texts are taken from the program's own defaults. The numbers below are spelt
    // out, so a changed default number fails this test.
    const userconfig::Settings defaults = userconfig::DefaultSettings();
    // Keys at their defaults in other spellings, keys away from them, and keys of no one.
    const std::string before = "[check]\n"
                               "url = https://probe.example/ok.txt\n"
                               "https = yes\n"
                               "parallel = 04096\n"
                               "timeout = 33\n"
                               "detect_type = off\n"
                               "mine = kept\n"
                               "[gateway]\n"
                               "port = 20000\n"
                               "strategy = FASTEST\n"
                               "direct = example.org\n"
                               "direct_countries = own\n"
                               "keep = 20\n"
                               "health_seconds = 5\n";
    // `04096`, `FASTEST` and `yes` mean the same as the defaults and must keep their spelling,
    // which shows that values are compared, not texts. timeout, detect_type, port, direct,
    // direct_countries and health_seconds really differ.
    WriteBytes(SettingsPath(), before);
    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    // The file has no expect key. Restoring must undo this typing as well, so the save at the end
    // adds no such key.
    Type(dialog->ExpectEdit(), "typed, then restored");
    ModalWatcher watcher;
    dialog->DefaultsButton()->click();
    EXPECT_TRUE(watcher.Seen().empty()); // nothing to confirm: nothing is written yet
    EXPECT_EQ(dialog->UrlEdit()->text(), Q(defaults.check.url));
    EXPECT_EQ(dialog->ExpectEdit()->text(), Q(defaults.check.expect));
    EXPECT_EQ(dialog->TimeoutEdit()->text(), "10");
    EXPECT_EQ(dialog->ConnectTimeoutEdit()->text(), "5");
    EXPECT_EQ(dialog->ParallelEdit()->text(), "4096");
    EXPECT_EQ(dialog->HttpsUrlEdit()->text(), Q(defaults.check.httpsUrl));
    EXPECT_TRUE(dialog->DetectTypeBox()->isChecked());
    EXPECT_TRUE(dialog->JudgeBox()->isChecked());
    EXPECT_EQ(dialog->JudgeUrlEdit()->text(), "http://httpbin.org/get");
    EXPECT_EQ(dialog->PortEdit()->text(), "18964");
    EXPECT_EQ(dialog->DirectEdit()->text(), Q(std::string(routing::kDefaultDirectText)));
    // The file says `own`, so this choice has really moved.
    EXPECT_EQ(dialog->DirectCountriesBox()->currentText(), QStringLiteral("不直连"));
    EXPECT_FALSE(dialog->DirectCountryCodesEdit()->isEnabled());
    EXPECT_EQ(dialog->KeepSpin()->value(), 20);
    EXPECT_EQ(dialog->RefreshMinutesSpin()->value(), 30);
    EXPECT_EQ(dialog->RefillParallelSpin()->value(), 256);
    EXPECT_EQ(dialog->HealthSecondsSpin()->value(), 60);
    EXPECT_EQ(dialog->GiveUpMinutesSpin()->value(), 60);
    EXPECT_EQ(ReadBytes(SettingsPath()), before);

    dialog->OkButton()->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // Lines that differ are changed where they stand. The default for direct_countries is empty,
    // so its line stays with an empty value instead of being removed. `mine` is kept, and keys the
    // file lacked, such as refresh_minutes, are not added.
    EXPECT_EQ(ReadBytes(SettingsPath()), "[check]\n"
                                         "url = " +
                                             defaults.check.url +
                                             "\n"
                                             "https = yes\n"
                                             "parallel = 04096\n"
                                             "timeout = 10\n"
                                             "detect_type = true\n"
                                             "mine = kept\n"
                                             "[gateway]\n"
                                             "port = 18964\n"
                                             "strategy = FASTEST\n"
                                             "direct = " +
                                             std::string(routing::kDefaultDirectText) +
                                             "\n"
                                             "direct_countries = \n"
                                             "keep = 20\n"
                                             "health_seconds = 60\n");
}

// The pool's fields show the file's values with their units; a change writes that key alone, and
// the others stay as the user spelt them.
TEST_F(CheckSettingsDialogTest, GatewayPoolFieldsShowTheFileAndWriteOnlyWhatChanged)
{
    struct Case
    {
        QSpinBox* (CheckSettingsDialog::*field)() const;
        // Each value in the file has a leading zero. It disappears on screen, so a save that wrote
        // out every field would lose it, and the comparison at the end would show that.
        std::string key, inFile;
        // `shown` includes the unit, as QSpinBox::text() does. `typed` is the bare number.
        QString shown, typed;
    };
    const std::vector<Case> cases = {
        {&CheckSettingsDialog::KeepSpin, "keep", "040", "40 个", "100"},
        {&CheckSettingsDialog::RefreshMinutesSpin, "refresh_minutes", "090", "90 分钟", "5"},
        {&CheckSettingsDialog::RefillParallelSpin, "refill_parallel", "064", "64 个", "8192"},
        {&CheckSettingsDialog::HealthSecondsSpin, "health_seconds", "0300", "300 秒", "15"},
        {&CheckSettingsDialog::GiveUpMinutesSpin, "give_up_minutes", "01440", "1440 分钟", "90"},
    };
    // The file holds all five keys in every round, so each case also checks the four it does not
    // touch. For keep, `keep = 040` becomes `keep = 100` while `refresh_minutes = 090` and the
    // others stay as they are.
    std::string before = "[gateway]\nstrategy = per-site\n";
    for (const Case& c : cases)
        before += c.key + " = " + c.inFile + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        WriteBytes(SettingsPath(), before);
        const std::unique_ptr<CheckSettingsDialog> dialog = Open();
        EXPECT_EQ(dialog->StrategyBox()->currentText(), QStringLiteral("按站点固定"));
        QSpinBox* spin = ((*dialog).*c.field)();
        EXPECT_EQ(spin->text(), c.shown);
        // A spin box has a tooltip even with a good value. A line edit's is empty until its text
        // is bad.
        EXPECT_FALSE(spin->toolTip().isEmpty());
        Type(spin, c.typed);
        dialog->OkButton()->click();
        EXPECT_EQ(dialog->result(), QDialog::Accepted);
        EXPECT_EQ(ReadBytes(SettingsPath()), Replaced(before, c.key + " = " + c.inFile,
                                                      c.key + " = " + c.typed.toStdString()));
    }
}

// "own" alone is 本国, named by the country the last check found; any codes are typed out, "own"
// among them. Shown as the file has it, nothing is written.
TEST_F(CheckSettingsDialogTest, DirectCountriesShowTheFileAndTheOwnCountry)
{
    struct Case
    {
        const char* own; // what the last check found; nullptr: no check yet
        const char* value;
        QString choice;
        // Also stands for whether the codes field is enabled: empty means that it is not.
        QString codes;
    };
    const std::vector<Case> cases = {
        {"CN", nullptr, QStringLiteral("不直连"), ""},
        {"CN", "own", QStringLiteral("本国（中国）"), ""},
        {nullptr, "OWN", QStringLiteral("本国（未知，检测后确定）"), ""},
        {"CN", "cn, hk", QStringLiteral("指定国家…"), "CN,HK"},
        {"CN", "own,HK", QStringLiteral("指定国家…"), "own,HK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "no key");
        // The own country outlives a dialog, so the CN saved by the case before would leak into
        // the one that expects 未知. Removing a file that is not there is no error.
        fs::remove(userconfig::OwnCountryPath());
        if (c.own)
            SaveOwnCountry(c.own);
        // Without a value the group holds just an empty line, and that too must come back
        // unchanged.
        const std::string before = std::string("[gateway]\n") +
                                   (c.value ? "direct_countries = " + std::string(c.value) : "") +
                                   "\n";
        WriteBytes(SettingsPath(), before);
        const std::unique_ptr<CheckSettingsDialog> dialog = Open();
        // The codes are shown tidied, `cn, hk` as `CN,HK`, while `own` stays in lower case among
        // them.
        EXPECT_EQ(dialog->DirectCountriesBox()->currentText(), c.choice);
        EXPECT_EQ(dialog->DirectCountryCodesEdit()->text(), c.codes);
        EXPECT_EQ(dialog->DirectCountryCodesEdit()->isEnabled(), !c.codes.isEmpty());
        ASSERT_TRUE(dialog->OkButton()->isEnabled())
            << dialog->InvalidLabel()->text().toStdString();
        dialog->OkButton()->click();
        // Saving must not carry the tidied form into the file: `OWN` and `cn, hk` stay as they
        // were spelt.
        EXPECT_EQ(ReadBytes(SettingsPath()), before);
    }

    // Chosen, 本国 is written as "own": the country itself is found again by each check.
    SaveOwnCountry("CN");
    // CN has to be saved before the dialog opens, because the entry chosen below carries the
    // country's name in its text.
    WriteBytes(SettingsPath(), "[gateway]\nport = 20000\n");
    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    Choose(dialog->DirectCountriesBox(), QStringLiteral("本国（中国）"));
    EXPECT_FALSE(dialog->DirectCountryCodesEdit()->isEnabled());
    dialog->OkButton()->click();
    EXPECT_EQ(ReadBytes(SettingsPath()), "[gateway]\nport = 20000\ndirect_countries = own\n");
}

// The module raises its open-file limit only up to the hard one: below the typed slots, the
// dialog says how many it gets and how to raise the limit; within it, nothing is said.
TEST_F(CheckSettingsDialogTest, SaysWhenTheSystemsOpenFileLimitCapsTheSlots)
{
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Without privilege a lowered hard limit cannot be raised again, so this one is not put back
    // at the end.
    limit.rlim_max = 1064; // this test's process only
    // setrlimit refuses a soft limit above the hard one, so the soft one is brought down where it
    // is higher.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);

    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    QLabel* note = dialog->ParallelLimitLabel();
    // With no settings file the field already holds 4096. Typing it anew still changes the text on
    // the way, so the note is checked after an edit.
    Type(dialog->ParallelEdit(), "4096");
    EXPECT_FALSE(note->isHidden());
    // The expected texts set 64 files aside: 1064 allowed leave 1000 for checks.
    EXPECT_TRUE(note->text().contains("最多打开 1064 个文件")) << note->text().toStdString();
    EXPECT_TRUE(note->text().contains("最多同时检测 1000 个")) << note->text().toStdString();
    EXPECT_TRUE(note->text().contains("LimitNOFILE"));
    EXPECT_TRUE(dialog->OkButton()->isEnabled()) << "a setting above the limit is still valid";

    // 1000 just fits and 12 fits easily. 8193 is above the cap too, but it is no valid setting,
    // and neither is an empty field, so there the note gives way to the error.
    for (const char* typed : {"1000", "12", "8193", ""}) {
        Type(dialog->ParallelEdit(), typed);
        EXPECT_TRUE(note->isHidden()) << typed;
    }
}

TEST_F(CheckSettingsDialogTest, CancelAndEscWriteNothing)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> before; // nullopt: no file
        bool byEsc;
    };
    const std::vector<Case> cases = {
        {"取消", HandWritten, false},
        {"Esc", HandWritten, true},
        {"Esc without a file", std::nullopt, true},
        {"取消 without a file", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears away what the case before wrote, so a case without a file really starts with
        // none.
        fs::remove_all(Root() / "config");
        if (c.before)
            WriteBytes(SettingsPath(), *c.before);
        const std::unique_ptr<CheckSettingsDialog> dialog = Open();
        // Edits of several kinds, with the defaults button among them. The timeout is typed last,
        // so the dialog still holds an unsaved change when it is closed.
        Type(dialog->ParallelEdit(), "12");
        dialog->HttpsBox()->click();
        dialog->DefaultsButton()->click();
        Type(dialog->TimeoutEdit(), "44");
        if (c.byEsc)
            QTest::keyClick(dialog->TimeoutEdit(), Qt::Key_Escape);
        else
            dialog->CancelButton()->click();
        EXPECT_EQ(dialog->result(), QDialog::Rejected);
        EXPECT_FALSE(dialog->isVisible());
        if (c.before) {
            EXPECT_EQ(ReadBytes(SettingsPath()), *c.before);
        } else {
            // Giving up must not leave a new file behind either.
            EXPECT_FALSE(fs::exists(SettingsPath()));
        }
    }
}

TEST_F(CheckSettingsDialogTest, KeyboardReachesEveryFieldInOrderAndEnterSaves)
{
    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    EXPECT_TRUE(dialog->UrlEdit()->hasFocus());

    // Tab goes top to bottom, then through the buttons.
    std::vector<QWidget*> chain;
    // The focus starts in the check address, so 23 presses cover the 20 other fields and the three
    // buttons. The country codes are passed over, being disabled under 不直连.
    for (int i = 0; i < 23; ++i) {
        // Each press goes to the widget that has the focus, so the chain follows the dialog's real
        // order and not a list of its own.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        chain.push_back(QApplication::focusWidget());
    }
    const std::vector<QWidget*> expected = {
        dialog->ExpectEdit(),        dialog->ConnectTimeoutEdit(), dialog->TimeoutEdit(),
        dialog->ParallelEdit(),      dialog->HttpsBox(),           dialog->HttpsUrlEdit(),
        dialog->DetectTypeBox(),     dialog->JudgeBox(),           dialog->JudgeUrlEdit(),
        dialog->PortEdit(),          dialog->StrategyBox(),        dialog->AnonymityBox(),
        dialog->CountriesEdit(),     dialog->DirectEdit(),         dialog->DirectCountriesBox(),
        dialog->KeepSpin(),          dialog->RefreshMinutesSpin(), dialog->RefillParallelSpin(),
        dialog->HealthSecondsSpin(), dialog->GiveUpMinutesSpin(),  dialog->DefaultsButton(),
        dialog->OkButton(),          dialog->CancelButton()};
    EXPECT_EQ(chain, expected);
    // The codes are in the chain once 指定国家 is chosen, right after the choice.
    Choose(dialog->DirectCountriesBox(), QStringLiteral("指定国家…"));
    // Choosing the entry from code does not move the focus, so it is put on the box before Tab is
    // pressed.
    dialog->DirectCountriesBox()->setFocus(Qt::TabFocusReason);
    QTest::keyClick(dialog->DirectCountriesBox(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), dialog->DirectCountryCodesEdit());
    // Put back, since the dialog is saved at the end of this test: an empty list of codes would
    // block that.
    Choose(dialog->DirectCountriesBox(), QStringLiteral("不直连"));
    // Each typed field and the choice have a label with a mnemonic; the tick boxes their own.
    std::vector<QWidget*> labelled = {
        dialog->UrlEdit(),           dialog->ExpectEdit(),    dialog->ConnectTimeoutEdit(),
        dialog->TimeoutEdit(),       dialog->ParallelEdit(),  dialog->HttpsUrlEdit(),
        dialog->JudgeUrlEdit(),      dialog->PortEdit(),      dialog->StrategyBox(),
        dialog->AnonymityBox(),      dialog->CountriesEdit(), dialog->DirectEdit(),
        dialog->DirectCountriesBox()};
    labelled.insert(labelled.end(),
                    {dialog->KeepSpin(), dialog->RefreshMinutesSpin(), dialog->RefillParallelSpin(),
                     dialog->HealthSecondsSpin(), dialog->GiveUpMinutesSpin()});
    for (QWidget* field : labelled) {
        const QLabel* caption = CaptionOf(field);
        // The caption is used right after this, so a missing one has to end the test here.
        ASSERT_NE(caption, nullptr) << field->objectName().toStdString();
        EXPECT_TRUE(caption->text().contains(QStringLiteral("(&")))
            << caption->text().toStdString();
    }
    // No two mnemonics alike.
    QStringList texts = {dialog->HttpsBox()->text(), dialog->DetectTypeBox()->text(),
                         dialog->JudgeBox()->text(), dialog->DefaultsButton()->text()};
    // Labels without a buddy, such as those for warnings and errors, lead nowhere and need no
    // mnemonic.
    for (const QLabel* label : dialog->findChildren<QLabel*>()) {
        if (label->buddy())
            texts << label->text();
    }
    std::set<QChar> keys;
    for (const QString& text : texts) {
        // The captions carry their mnemonic as `(&X)`, so the letter is two places after the
        // match. Upper case makes `s` and `S` count as the same key, and insert() reports false
        // when a letter is already taken.
        const qsizetype at = text.indexOf(QStringLiteral("(&"));
        ASSERT_GE(at, 0) << text.toStdString();
        EXPECT_TRUE(keys.insert(text.at(at + 2).toUpper()).second) << text.toStdString();
    }
    // 18 captions and 4 button or tick box texts. A different total means that a field was added
    // or lost without this test knowing.
    EXPECT_EQ(keys.size(), 22u);

    // Alt+S unticks 检测 HTTPS, which takes the HTTPS address out of reach.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_S, Qt::AltModifier);
    // A tick box's mnemonic shows it pressed for a moment before it clicks.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->HttpsBox()->isChecked(); }));
    EXPECT_FALSE(dialog->HttpsUrlEdit()->isEnabled());

    // Alt+T is 总超时's label: it puts the focus in the field.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_T, Qt::AltModifier);
    EXPECT_TRUE(dialog->TimeoutEdit()->hasFocus());
    // The typed 15 is to replace the 10 and not join it.
    dialog->TimeoutEdit()->selectAll();
    QTest::keyClicks(dialog->TimeoutEdit(), "15");
    QTest::keyClick(dialog->TimeoutEdit(), Qt::Key_Return);
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    // There was no file before. Only the two values away from their defaults are written, so no
    // [gateway] group appears.
    EXPECT_EQ(ReadBytes(SettingsPath()), "[check]\ntimeout = 15\nhttps = false\n");
}

TEST_F(CheckSettingsDialogTest, AFailedWriteSaysWhyAndKeepsTheDialogAndTheFile)
{
    WriteBytes(SettingsPath(), HandWritten);
    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    Type(dialog->PortEdit(), "20000");

    ModalWatcher watcher;
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    // Writing past the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error that the dialog can report, so this has to come before the
    // limit.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    // Four bytes are too few for any version of the file. Only the soft limit is lowered, so it
    // can be raised again afterwards.
    small.rlim_cur = 4;
    setrlimit(RLIMIT_FSIZE, &small);
    dialog->OkButton()->click();
    // Undone straight after the click and before any check: the limit holds for the whole process,
    // so test output sent to a file would fail too, and a failed ASSERT would leave it in force.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, oldHandler);

    // Exactly one message for one failed save. As an ASSERT it also guards the [0] below.
    ASSERT_EQ(watcher.Seen().size(), 1u);
    EXPECT_EQ(watcher.Seen()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(watcher.Seen()[0].text.contains(QStringLiteral("quillbox.conf")))
        << watcher.Seen()[0].text.toStdString();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->PortEdit()->text(), "20000"); // there to try again
    EXPECT_EQ(ReadBytes(SettingsPath()), HandWritten);
    // Nothing half-written may be left beside the settings file.
    EXPECT_EQ(OthersIn(SettingsPath().parent_path(), "quillbox.conf"), std::vector<std::string>());

    // The next try writes the change once, not twice.
    dialog->OkButton()->click();
    EXPECT_EQ(dialog->result(), QDialog::Accepted);
    EXPECT_EQ(ReadBytes(SettingsPath()), HandWritten + "\r\nport = 20000\r\n");
}

TEST_F(CheckSettingsDialogTest, AFileThatCannotBeReadCannotBeSavedOver)
{
    // Reading a folder as a file fails for root as well, whereas a file with its read permission
    // taken away would still open for root.
    fs::create_directories(SettingsPath()); // a folder where the file should be
    const std::unique_ptr<CheckSettingsDialog> dialog = Open();
    EXPECT_FALSE(dialog->OkButton()->isEnabled());
    EXPECT_TRUE(dialog->InvalidLabel()->text().startsWith(QStringLiteral("无法读取设置文件")))
        << dialog->InvalidLabel()->text().toStdString();
    // This edit is valid and would normally leave 确定 enabled. The failed read must outlast it,
    // because saving without knowing the file's text could lose what is in it.
    Type(dialog->TimeoutEdit(), "30");
    EXPECT_FALSE(dialog->OkButton()->isEnabled());
    EXPECT_TRUE(fs::is_directory(SettingsPath()));
}

} // namespace
