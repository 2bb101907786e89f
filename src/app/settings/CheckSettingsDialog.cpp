/*
 * Lets the user edit the check and gateway settings and writes them back to their file. The
 * constructor builds the widgets, lists the text fields with their file keys in fields_, and loads
 * the file into loaded_; Show copies a set of values into the widgets and Edited reads them back.
 * A text change in those fields runs Recheck, which has them judged by the file's own reader and
 * enables 确定 only when they all read and the file did load. Save depends on that state, and
 * changes a copy of loaded_, which stays as it was read.
 */
#include "CheckSettingsDialog.h"

#include "ConfigPaths.h"
#include "CountryNames.h"
#include "OpenFileLimit.h"
#include "OwnCountryFile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

using DirectCountriesChoice = CheckSettingsDialog::DirectCountriesChoice;
using userconfig::GatewayAnonymity;
using userconfig::GatewayStrategy;
using userconfig::Settings;

namespace {

const QColor kInvalidBackground(0xff, 0xd6, 0xd6);

// The reason the file's own reader gives for this text under this key; empty when it reads. So
// the dialog takes exactly what reads back from the file, no more and no less.
QString ReadingProblem(const char* group, const char* key, QString text)
{
    // A line break would end the value and let the rest be read as a line of its own.
    text.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    // Parses a file of one key made up in memory, such as timeout = 30 under [check], and takes
    // the first warning as the answer.
    userconfig::SettingsFile probe;
    probe.LoadBytes("[" + std::string(group) + "]\n" + key + " = " + text.toStdString() + "\n");
    return probe.Warnings().empty() ? QString()
                                    : QString::fromStdString(probe.Warnings().front().reason);
}

// As the file's reader has it: the HTTPS address follows an https:// check address.
QString HttpsDefaultFor(const QString& url)
{
    return url.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive)
               ? url
               : QString::fromLatin1(userconfig::FallbackHttpsCheckUrl.data(),
                                     qsizetype(userconfig::FallbackHttpsCheckUrl.size()));
}

QLineEdit* NewEdit(const char* objectName, int maximumWidth, QWidget* parent)
{
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(QString::fromLatin1(objectName));
    // Zero leaves Qt's own maximum, which AddRow takes as leave to stretch the field across the
    // row.
    if (maximumWidth > 0)
        edit->setMaximumWidth(maximumWidth);
    return edit;
}

// A number within what its key takes, so nothing out of range can be typed.
QSpinBox* NewSpin(const char* objectName, userconfig::IntRange range, const QString& suffix,
                  const QString& toolTip, QWidget* parent)
{
    auto* spin = new QSpinBox(parent);
    spin->setObjectName(QString::fromLatin1(objectName));
    // The range also clamps what Show sets, so these boxes have no entry in fields_ and Recheck
    // does not look at them.
    spin->setRange(range.low, range.high);
    spin->setSuffix(suffix);
    spin->setToolTip(toolTip);
    return spin;
}

// A form row: its label with a mnemonic for the field, the field (and one that goes with it), and
// what the field takes.
QLabel* AddRow(QFormLayout* form, const QString& label, QWidget* field, const QString& hint,
               QWidget* beside = nullptr)
{
    auto* caption = new QLabel(label, form->parentWidget());
    // The form is given a layout, not the field itself, so it cannot link the label to it; without
    // this the mnemonic would not move the focus.
    caption->setBuddy(field);
    auto* row = new QHBoxLayout;
    // A field without a width limit takes the spare room; for one with a limit the stretch added
    // below takes it, so short fields keep to the left.
    row->addWidget(field, field->maximumWidth() < QWIDGETSIZE_MAX ? 0 : 1);
    if (beside)
        row->addWidget(beside);
    if (!hint.isEmpty()) {
        auto* note = new QLabel(hint, form->parentWidget());
        note->setTextFormat(Qt::PlainText);
        row->addWidget(note);
    }
    if (field->maximumWidth() < QWIDGETSIZE_MAX)
        row->addStretch(1);
    form->addRow(caption, row);
    return caption;
}

} // namespace

// The order matters towards the end: fields_ is filled before the loop that connects it, the
// connections exist before any value is shown, and loadError_ is set before Show, because Show
// ends in Recheck, which reads it. The widgets are children of the dialog or of its group boxes,
// so Qt deletes them with it.
CheckSettingsDialog::CheckSettingsDialog(std::filesystem::path file, QWidget* parent)
    : QDialog(parent), path_(std::move(file)), warningsLabel_(new QLabel(this)),
      url_(NewEdit("UrlEdit", 0, this)), expect_(NewEdit("ExpectEdit", 0, this)),
      connectTimeout_(NewEdit("ConnectTimeoutEdit", 80, this)),
      timeout_(NewEdit("TimeoutEdit", 80, this)), parallel_(NewEdit("ParallelEdit", 80, this)),
      parallelLimit_(new QLabel(this)),
      https_(new QCheckBox(QStringLiteral("检测 HTTPS(&S)：也经每个代理访问一个 https:// 地址"),
                           this)),
      httpsUrl_(NewEdit("HttpsUrlEdit", 0, this)),
      detectType_(new QCheckBox(QStringLiteral("识别类型(&D)：查明代理实际是哪一种"), this)),
      judge_(new QCheckBox(QStringLiteral("判断匿名(&J)：经每个可用代理问一个回显请求的网页，"
                                          "看它是否透露本机地址"),
                           this)),
      judgeUrl_(NewEdit("JudgeUrlEdit", 0, this)), port_(NewEdit("PortEdit", 80, this)),
      strategy_(new QComboBox(this)), anonymity_(new QComboBox(this)),
      countries_(NewEdit("CountriesEdit", 160, this)), direct_(NewEdit("DirectEdit", 0, this)),
      directCountries_(new QComboBox(this)),
      directCodes_(NewEdit("DirectCountryCodesEdit", 120, this)),
      keep_(NewSpin("KeepSpin", userconfig::kKeepRange, QStringLiteral(" 个"),
                    QStringLiteral("网关运行时，池中保持这么多符合匿名和国家要求的上游，不足时从"
                                   "列表来源检测补充。越多，探测上游的请求越多（每个上游每个间隔"
                                   "一个），补充时要检测的代理也越多。"),
                    this)),
      refreshMinutes_(NewSpin(
          "RefreshMinutesSpin", userconfig::kRefreshMinutesRange, QStringLiteral(" 分钟"),
          QStringLiteral("网关运行时，至少每隔这么久重新获取每个启用的列表来源一次。来源给了 ETag "
                         "或 Last-Modified 时，没有变的列表只回答 304，几乎不耗流量。越短，获取越"
                         "频繁，流量越多。"),
          this)),
      refillParallel_(NewSpin(
          "RefillParallelSpin", userconfig::kRefillParallelRange, QStringLiteral(" 个"),
          QStringLiteral("补充网关池的后台检测同时检测多少个代理。每个占本机一个套接字，连接代理时"
                         "还占路由器 NAT 表的一项；补充时其他程序照常上网，与它共用这张表，路由器"
                         "小或其他连接受影响时请调低。"),
          this)),
      healthSeconds_(NewSpin(
          "HealthSecondsSpin", userconfig::kHealthSecondsRange, QStringLiteral(" 秒"),
          QStringLiteral("每隔这么久经池中每个上游发一个小请求，看它是否还能用：保持 20 个、每 60 "
                         "秒一次，即每分钟 20 个请求。越短，请求和流量越多。"),
          this)),
      giveUpMinutes_(NewSpin(
          "GiveUpMinutesSpin", userconfig::kGiveUpMinutesRange, QStringLiteral(" 分钟"),
          QStringLiteral("一直失败这么久的上游永久离开网关池，在此之前只暂停使用。越长，失效的上游"
                         "留在池中被探测得越久；越短，一时出故障的上游也会被丢弃。"),
          this)),
      invalidLabel_(new QLabel(this)),
      defaultsButton_(new QPushButton(QStringLiteral("恢复默认(&R)"), this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this)),
      okButton_(buttons_->button(QDialogButtonBox::Ok)),
      cancelButton_(buttons_->button(QDialogButtonBox::Cancel))
{
    setObjectName(QStringLiteral("CheckSettingsDialog"));
    setWindowTitle(QStringLiteral("检测设置"));
    resize(640, 0);

    warningsLabel_->setObjectName(QStringLiteral("WarningsLabel"));
    warningsLabel_->setTextFormat(Qt::PlainText);
    warningsLabel_->setWordWrap(true);
    warningsLabel_->setStyleSheet(QStringLiteral("color: #8a5300;"));
    warningsLabel_->hide();

    parallelLimit_->setObjectName(QStringLiteral("ParallelLimitLabel"));
    parallelLimit_->setTextFormat(Qt::PlainText);
    parallelLimit_->setWordWrap(true);
    parallelLimit_->setStyleSheet(QStringLiteral("color: #8a5300;"));
    parallelLimit_->hide();
    https_->setObjectName(QStringLiteral("HttpsBox"));
    detectType_->setObjectName(QStringLiteral("DetectTypeBox"));
    judge_->setObjectName(QStringLiteral("JudgeBox"));
    strategy_->setObjectName(QStringLiteral("StrategyBox"));
    strategy_->setMaximumWidth(120);
    // Each choice carries its enum value as data; Show finds it by that value and Edited reads it
    // back, so the order and wording of the choices do not matter to the file.
    strategy_->addItem(QStringLiteral("最快"), int(GatewayStrategy::Fastest));
    strategy_->addItem(QStringLiteral("轮换"), int(GatewayStrategy::Rotate));
    strategy_->addItem(QStringLiteral("按站点固定"), int(GatewayStrategy::PerSite));
    anonymity_->setObjectName(QStringLiteral("AnonymityBox"));
    anonymity_->setMaximumWidth(120);
    anonymity_->addItem(QStringLiteral("普匿和高匿"), int(GatewayAnonymity::Anonymous));
    anonymity_->addItem(QStringLiteral("只用高匿"), int(GatewayAnonymity::Elite));
    anonymity_->addItem(QStringLiteral("不限"), int(GatewayAnonymity::Any));
    countries_->setPlaceholderText(QStringLiteral("全部"));
    direct_->setPlaceholderText(QStringLiteral("留空：没有直连的目标"));
    // The country the judge saw the user's address in at the last check, read as the dialog opens.
    const std::string ownCountry = userconfig::LoadOwnCountry(userconfig::OwnCountryPath());
    directCountries_->setObjectName(QStringLiteral("DirectCountriesBox"));
    directCountries_->addItem(QStringLiteral("不直连"), int(DirectCountriesChoice::None));
    // The choice is offered even while the country is unknown, since Edited stores only a flag for
    // it and not the country found.
    directCountries_->addItem(
        ownCountry.empty() ? QStringLiteral("本国（未知，检测后确定）")
                           : QStringLiteral("本国（%1）")
                                 .arg(QString::fromStdU16String(ChineseCountryName(ownCountry))),
        int(DirectCountriesChoice::Own));
    directCountries_->addItem(QStringLiteral("指定国家…"), int(DirectCountriesChoice::Listed));
    // As wide as its longest choice, so the codes stay beside it.
    directCountries_->setMaximumWidth(directCountries_->sizeHint().width());
    directCodes_->setPlaceholderText(QStringLiteral("CN,HK"));
    // One width for the pool's numbers, that of the widest, so they line up.
    const std::vector<QSpinBox*> spins = {keep_, refreshMinutes_, refillParallel_, healthSeconds_,
                                          giveUpMinutes_};
    int spinWidth = 0;
    for (const QSpinBox* spin : spins)
        spinWidth = std::max(spinWidth, spin->sizeHint().width());
    for (QSpinBox* spin : spins)
        spin->setMaximumWidth(spinWidth);
    expect_->setPlaceholderText(QStringLiteral("留空：任何 2xx 回答都算可用"));

    auto* checkGroup = new QGroupBox(QStringLiteral("检测"), this);
    auto* checkForm = new QFormLayout(checkGroup);
    AddRow(checkForm, QStringLiteral("检测地址(&U)："), url_,
           QStringLiteral("http:// 或 https://"));
    AddRow(checkForm, QStringLiteral("应含文本(&E)："), expect_, QString());
    AddRow(checkForm, QStringLiteral("连接超时(&C)："), connectTimeout_,
           QStringLiteral("秒（1–60）"));
    AddRow(checkForm, QStringLiteral("总超时(&T)："), timeout_, QStringLiteral("秒（1–60）"));
    AddRow(checkForm, QStringLiteral("同时检测(&P)："), parallel_,
           QStringLiteral("个代理（1–8192）"));
    checkForm->addRow(parallelLimit_);
    checkForm->addRow(https_);
    httpsUrlCaption_ = AddRow(checkForm, QStringLiteral("HTTPS 地址(&H)："), httpsUrl_,
                              QStringLiteral("https://"));
    checkForm->addRow(detectType_);
    checkForm->addRow(judge_);
    judgeUrlCaption_ =
        AddRow(checkForm, QStringLiteral("回显网页(&W)："), judgeUrl_, QStringLiteral("http://"));

    auto* gatewayGroup = new QGroupBox(QStringLiteral("网关"), this);
    auto* gatewayForm = new QFormLayout(gatewayGroup);
    AddRow(gatewayForm, QStringLiteral("端口(&O)："), port_, QStringLiteral("1024–65535"));
    AddRow(gatewayForm, QStringLiteral("策略(&G)："), strategy_,
           QStringLiteral("最快：总用回答最快的；轮换：每个新连接换下一个；"
                          "按站点固定：同一网站总用同一个"));
    AddRow(gatewayForm, QStringLiteral("匿名(&A)："), anonymity_,
           QStringLiteral("透明代理和匿名未知的代理只在“不限”时加入网关"));
    AddRow(gatewayForm, QStringLiteral("国家(&N)："), countries_,
           QStringLiteral("留空为全部；US,JP 只用这些；!CN 不用这些"));
    AddRow(gatewayForm, QStringLiteral("直连(&B)："), direct_,
           QStringLiteral("域名、*.域名、.后缀、地址或网段，逗号分隔"));
    AddRow(gatewayForm, QStringLiteral("直连国家(&Y)："), directCountries_,
           QStringLiteral("选用后网关会经系统解析所访问的域名"), directCodes_);
    AddRow(gatewayForm, QStringLiteral("保持上游(&K)："), keep_,
           QStringLiteral("池中可用的上游少于此数时从列表来源补充"));
    AddRow(gatewayForm, QStringLiteral("刷新来源(&F)："), refreshMinutes_,
           QStringLiteral("网关运行时至少每隔这么久重新获取列表来源"));
    AddRow(gatewayForm, QStringLiteral("补充并发(&L)："), refillParallel_,
           QStringLiteral("补充网关池时同时检测的代理"));
    AddRow(gatewayForm, QStringLiteral("探测间隔(&I)："), healthSeconds_,
           QStringLiteral("每个上游每隔这么久探测一次"));
    AddRow(gatewayForm, QStringLiteral("放弃时限(&Q)："), giveUpMinutes_,
           QStringLiteral("失败这么久的上游永久离开网关池"));

    // Edit, name in messages, group and key in the file, and whether it is a number, which must
    // not be empty. The order decides which problem is shown when there are several. A new text
    // field needs an entry here: without one its text is neither checked nor marked, and 确定 would
    // accept it.
    fields_ = {
        {url_, QStringLiteral("检测地址"), "check", "url", false},
        {expect_, QStringLiteral("应含文本"), "check", "expect", false},
        {connectTimeout_, QStringLiteral("连接超时"), "check", "connect_timeout", true},
        {timeout_, QStringLiteral("总超时"), "check", "timeout", true},
        {parallel_, QStringLiteral("同时检测"), "check", "parallel", true},
        {httpsUrl_, QStringLiteral("HTTPS 地址"), "check", "https_url", false},
        {judgeUrl_, QStringLiteral("回显网页"), "check", "judge_url", false},
        {port_, QStringLiteral("端口"), "gateway", "port", true},
        {countries_, QStringLiteral("国家"), "gateway", "countries", false},
        {direct_, QStringLiteral("直连"), "gateway", "direct", false},
        {directCodes_, QStringLiteral("直连国家"), "gateway", "direct_countries", false},
    };

    invalidLabel_->setObjectName(QStringLiteral("InvalidLabel"));
    invalidLabel_->setTextFormat(Qt::PlainText);
    invalidLabel_->setWordWrap(true);
    invalidLabel_->setStyleSheet(QStringLiteral("color: #b3261e;"));
    invalidLabel_->hide();

    defaultsButton_->setObjectName(QStringLiteral("DefaultsButton"));
    okButton_->setObjectName(QStringLiteral("OkButton"));
    cancelButton_->setObjectName(QStringLiteral("CancelButton"));
    okButton_->setText(QStringLiteral("确定"));
    cancelButton_->setText(QStringLiteral("取消"));
    // Enter means 确定 wherever the focus is; Space presses the button in focus.
    defaultsButton_->setAutoDefault(false);
    cancelButton_->setAutoDefault(false);
    okButton_->setDefault(true);

    auto* buttonRow = new QHBoxLayout;
    buttonRow->addWidget(defaultsButton_);
    buttonRow->addStretch(1);
    buttonRow->addWidget(buttons_);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(warningsLabel_);
    layout->addWidget(checkGroup);
    layout->addWidget(gatewayGroup);
    layout->addWidget(invalidLabel_);
    layout->addStretch(1);
    layout->addLayout(buttonRow);

    // setTabOrder links one pair at a time, so the loop chains neighbours: url_ to expect_,
    // expect_ to connectTimeout_ and so on. A widget added to the dialog belongs in this list, at
    // its place on the screen.
    const std::vector<QWidget*> order = {
        url_,           expect_,        connectTimeout_, timeout_,
        parallel_,      https_,         httpsUrl_,       detectType_,
        judge_,         judgeUrl_,      port_,           strategy_,
        anonymity_,     countries_,     direct_,         directCountries_,
        directCodes_,   keep_,          refreshMinutes_, refillParallel_,
        healthSeconds_, giveUpMinutes_, defaultsButton_, okButton_,
        cancelButton_};
    for (std::size_t i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    // textChanged also fires for text set by code, so Show and FollowUrl get changed fields
    // checked as well.
    for (const TextField& field : fields_)
        connect(field.edit, &QLineEdit::textChanged, this, [this] { Recheck(); });
    // textEdited, unlike textChanged, fires only for the user's typing: when Show sets both
    // addresses, FollowUrl must not overwrite the second.
    connect(url_, &QLineEdit::textEdited, this, [this](const QString& url) { FollowUrl(url); });
    connect(https_, &QCheckBox::toggled, this, [this] { ShowHttpsUrlReach(); });
    connect(judge_, &QCheckBox::toggled, this, [this] { ShowJudgeUrlReach(); });
    // Whether the codes count depends on this choice, so their verdict changes with it although
    // their text does not.
    connect(directCountries_, &QComboBox::currentIndexChanged, this, [this] {
        ShowDirectCodesReach();
        Recheck();
    });
    // Chosen by the user: the codes are what is typed next.
    connect(directCountries_, &QComboBox::activated, this, [this] {
        // activated also comes when the current choice is picked again, so choosing 指定国家 a second
        // time still leads to the codes.
        if (ChosenDirectCountries() == DirectCountriesChoice::Listed)
            directCodes_->setFocus(Qt::OtherFocusReason);
    });
    // Fills the widgets only; the file keeps its values until 确定 saves.
    connect(defaultsButton_, &QPushButton::clicked, this,
            [this] { Show(userconfig::DefaultSettings()); });
    // Not connected to accept: the dialog must stay open when something does not read or cannot be
    // written.
    connect(buttons_, &QDialogButtonBox::accepted, this, [this] { Save(); });
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);

    std::string error;
    // A failed load is remembered for as long as the dialog lives: Recheck then keeps 确定 off, so a
    // file that could not be read is not overwritten.
    if (!loaded_.Load(path_, error))
        loadError_ = QString::fromStdString(error);
    QString warnings;
    // Each warning begins with a line break, which puts it on its own line under the heading. With
    // no warnings the string stays empty, which is the test used for showing the label.
    for (const userconfig::SettingWarning& warning : loaded_.Warnings())
        warnings += QLatin1Char('\n') + QString::fromStdString(warning.Text());
    warningsLabel_->setText(QStringLiteral("%1 里有无法使用的值，下面显示的是正在使用的默认值：")
                                .arg(QString::fromStdString(path_.filename().string())) +
                            warnings);
    warningsLabel_->setVisible(!warnings.isEmpty());
    Show(loaded_.Values());
    url_->setFocus(Qt::OtherFocusReason);
}

CheckSettingsDialog::~CheckSettingsDialog() = default;

// Blocks until the dialog closes. True means the settings were written, since Save accepts only
// after the file was saved.
bool CheckSettingsDialog::EditCheckSettings(QWidget* parent)
{
    CheckSettingsDialog dialog(userconfig::SettingsPath(), parent);
    return dialog.exec() == QDialog::Accepted;
}

// Used for the loaded values and for the defaults alike. Setting a field may run Recheck while
// others still hold old values; that passing state is corrected by the Recheck at the end.
void CheckSettingsDialog::Show(const Settings& settings)
{
    const userconfig::CheckSettings& check = settings.check;
    // Remembered for FollowUrl, which compares the HTTPS address with the one that would follow
    // from this.
    shownUrl_ = QString::fromStdString(check.url);
    url_->setText(shownUrl_);
    expect_->setText(QString::fromStdString(check.expect));
    connectTimeout_->setText(QString::number(check.connectTimeout));
    timeout_->setText(QString::number(check.timeout));
    parallel_->setText(QString::number(check.parallel));
    https_->setChecked(check.https);
    httpsUrl_->setText(QString::fromStdString(check.httpsUrl));
    ShowHttpsUrlReach(); // also when the tick stays as it was
    // A long address shows its beginning, where the scheme and host are.
    detectType_->setChecked(check.detectType);
    judge_->setChecked(check.judge);
    judgeUrl_->setText(QString::fromStdString(check.judgeUrl));
    ShowJudgeUrlReach();
    for (QLineEdit* edit : {url_, expect_, httpsUrl_, judgeUrl_})
        edit->setCursorPosition(0);
    port_->setText(QString::number(settings.gateway.port));
    strategy_->setCurrentIndex(strategy_->findData(int(settings.gateway.strategy)));
    anonymity_->setCurrentIndex(anonymity_->findData(int(settings.gateway.anonymity)));
    countries_->setText(
        QString::fromStdString(userconfig::CountryFilterText(settings.gateway.countries)));
    direct_->setText(QString::fromStdString(settings.gateway.direct.Text()));
    direct_->setCursorPosition(0);
    // "own" alone is 本国; any codes are typed out, "own" among them when it is there.
    const userconfig::DirectCountries& countries = settings.gateway.directCountries;
    const DirectCountriesChoice choice = countries.Empty()         ? DirectCountriesChoice::None
                                         : countries.codes.empty() ? DirectCountriesChoice::Own
                                                                   : DirectCountriesChoice::Listed;
    directCountries_->setCurrentIndex(directCountries_->findData(int(choice)));
    // Emptied for the other two choices, so that codes from an earlier Show do not linger in the
    // greyed field.
    directCodes_->setText(choice == DirectCountriesChoice::Listed
                              ? QString::fromStdString(userconfig::DirectCountriesText(countries))
                              : QString());
    // Called here as well, because the combo box signals nothing when its index stays the same.
    ShowDirectCodesReach();
    keep_->setValue(settings.gateway.keep);
    refreshMinutes_->setValue(settings.gateway.refreshMinutes);
    refillParallel_->setValue(settings.gateway.refillParallel);
    healthSeconds_->setValue(settings.gateway.healthSeconds);
    giveUpMinutes_->setValue(settings.gateway.giveUpMinutes);
    // Needed although the fields signal their changes: a field set to the text it already has
    // signals nothing, and a load error must appear in any case.
    Recheck();
}

// Greys the field, no more: its text stays, is still judged by Recheck and is saved even while the
// box is unticked.
void CheckSettingsDialog::ShowHttpsUrlReach()
{
    httpsUrl_->setEnabled(https_->isChecked());
    httpsUrlCaption_->setEnabled(https_->isChecked());
}

void CheckSettingsDialog::ShowJudgeUrlReach()
{
    judgeUrl_->setEnabled(judge_->isChecked());
    judgeUrlCaption_->setEnabled(judge_->isChecked());
}

CheckSettingsDialog::DirectCountriesChoice CheckSettingsDialog::ChosenDirectCountries() const
{
    return DirectCountriesChoice(directCountries_->currentData().toInt());
}

void CheckSettingsDialog::ShowDirectCodesReach()
{
    directCodes_->setEnabled(ChosenDirectCountries() == DirectCountriesChoice::Listed);
}

void CheckSettingsDialog::FollowUrl(const QString& typed)
{
    // While the HTTPS address is the one that follows the check address, it goes on following,
    // so that the file can leave it to follow.
    const QString url = typed.trimmed();
    // Half-typed text moves nothing and shownUrl_ keeps the last address that read, so the
    // comparison still holds once the text reads again.
    if (!ReadingProblem("check", "url", url).isEmpty())
        return;
    if (httpsUrl_->text().trimmed() == HttpsDefaultFor(shownUrl_))
        httpsUrl_->setText(HttpsDefaultFor(url));
    shownUrl_ = url;
}

QString CheckSettingsDialog::ProblemOf(const TextField& field) const
{
    const QString text = field.edit->text().trimmed();
    // The codes count only while 指定国家 is chosen; then an empty list would mean 不直连.
    const bool codes = field.edit == directCodes_;
    // Left-over codes that do not read must not block 确定 while another choice is in force.
    if (codes && ChosenDirectCountries() != DirectCountriesChoice::Listed)
        return QString();
    if ((field.number || codes) && text.isEmpty())
        return QStringLiteral("不能为空");
    return ReadingProblem(field.group, field.key, text);
}

// Goes through all fields at each call, which keeps the marks, the message and 确定 in step. The
// message names just the first problem in the order of fields_; the others show as coloured fields
// with the reason as tooltip. A failed load outranks them all.
void CheckSettingsDialog::Recheck()
{
    QString first;
    for (const TextField& field : fields_) {
        const QString problem = ProblemOf(field);
        QPalette palette = field.edit->palette();
        // The dialog's own colour, not the field's current one, which may still be the colour of
        // an earlier problem.
        palette.setColor(QPalette::Base, problem.isEmpty() ? this->palette().color(QPalette::Base)
                                                           : kInvalidBackground);
        field.edit->setPalette(palette);
        field.edit->setToolTip(problem);
        if (!problem.isEmpty() && first.isEmpty())
            first = field.name + QStringLiteral("：") + problem;
    }
    if (!loadError_.isEmpty())
        invalidLabel_->setText(QStringLiteral("无法读取设置文件，不能保存：") + loadError_);
    else
        invalidLabel_->setText(first);
    invalidLabel_->setVisible(!invalidLabel_->text().isEmpty());
    okButton_->setEnabled(loadError_.isEmpty() && first.isEmpty());
    ShowParallelLimit();
}

// A notice, not an error: a number above what the system allows can still be saved. With 1000
// wanted and 500 possible it says that 500 run at once; with 500 wanted and 500 possible it hides.
void CheckSettingsDialog::ShowParallelLimit()
{
    const QString text = parallel_->text().trimmed();
    const int wanted = text.toInt();
    // Zero stands for a text that does not read, which has its own message, so that no limit is
    // worked out from it.
    const std::size_t allowed =
        ReadingProblem("check", "parallel", text).isEmpty() ? SlotsWithinHardLimit(wanted) : 0;
    if (allowed == 0 || allowed >= std::size_t(wanted)) {
        parallelLimit_->clear();
        parallelLimit_->hide();
        return;
    }
    // The check's process may raise its own limit only up to the hard one the system sets.
    parallelLimit_->setText(
        QStringLiteral("本系统限制每个进程最多打开 %1 个文件，检测时最多同时检测 %2 个。"
                       "要调高，请提高打开文件数的硬限制（/etc/security/limits.conf 的 nofile，"
                       "或 systemd 的 LimitNOFILE）。")
            .arg(allowed + kFilesBesideCheck)
            .arg(allowed));
    parallelLimit_->show();
}

// Expects fields that Recheck has passed: toInt would turn unreadable text into 0 without a word.
Settings CheckSettingsDialog::Edited() const
{
    // Starting from the loaded values keeps whatever the dialog has no widget for.
    Settings edited = loaded_.Values();
    userconfig::CheckSettings& check = edited.check;
    check.url = url_->text().trimmed().toStdString();
    check.expect = expect_->text().trimmed().toStdString();
    check.connectTimeout = connectTimeout_->text().trimmed().toInt();
    check.timeout = timeout_->text().trimmed().toInt();
    check.parallel = parallel_->text().trimmed().toInt();
    check.https = https_->isChecked();
    check.httpsUrl = httpsUrl_->text().trimmed().toStdString();
    check.detectType = detectType_->isChecked();
    check.judge = judge_->isChecked();
    check.judgeUrl = judgeUrl_->text().trimmed().toStdString();
    edited.gateway.port = port_->text().trimmed().toInt();
    edited.gateway.strategy = GatewayStrategy(strategy_->currentData().toInt());
    edited.gateway.anonymity = GatewayAnonymity(anonymity_->currentData().toInt());
    // Checked by Recheck: they read.
    (void)userconfig::ReadCountryFilter(countries_->text().trimmed().toStdString(),
                                        edited.gateway.countries);
    edited.gateway.direct = routing::DirectRules::Parse(direct_->text().trimmed().toStdString());
    // The choice decides, not the text: codes left in the greyed field are ignored unless 指定国家 is
    // chosen. Own is stored as the flag alone, so the country itself is not fixed in the settings.
    switch (ChosenDirectCountries()) {
    case DirectCountriesChoice::None:
        edited.gateway.directCountries = {};
        break;
    case DirectCountriesChoice::Own:
        edited.gateway.directCountries = {true, {}};
        break;
    case DirectCountriesChoice::Listed:
        (void)userconfig::ReadDirectCountries(directCodes_->text().trimmed().toStdString(),
                                              edited.gateway.directCountries);
        break;
    }
    edited.gateway.keep = keep_->value();
    edited.gateway.refreshMinutes = refreshMinutes_->value();
    edited.gateway.refillParallel = refillParallel_->value();
    edited.gateway.healthSeconds = healthSeconds_->value();
    edited.gateway.giveUpMinutes = giveUpMinutes_->value();
    return edited;
}

void CheckSettingsDialog::Save()
{
    // Judged once more at the moment of saving, so that the state of 确定 belongs to the texts
    // Edited is about to read.
    Recheck();
    if (!okButton_->isEnabled())
        return;
    const Settings wanted = Edited();
    // A fresh copy each time, so that a failed save leaves nothing behind for the next one.
    userconfig::SettingsFile file = loaded_;
    // The HTTPS address is first left as it was, so that where it follows the check address it
    // is written only if it still differs.
    Settings first = wanted;
    first.check.httpsUrl = file.Values().check.httpsUrl;
    file.Change(first);
    file.Change(wanted);
    std::string error;
    // On failure the dialog stays open with all that was typed, and since only the copy was
    // changed, 确定 can simply be pressed again.
    if (!file.Save(path_, error)) {
        QMessageBox box(
            QMessageBox::Critical, QStringLiteral("检测设置未保存"),
            QStringLiteral("无法写入 %1：%2")
                .arg(QString::fromStdString(path_.string()), QString::fromStdString(error)),
            QMessageBox::Ok, this);
        box.exec();
        return;
    }
    accept();
}
