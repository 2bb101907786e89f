// 检测设置: the keys of quillbox.conf that the check and the gateway use, one field each. Every
// field is checked as it is typed and a bad value can never be saved; 确定 writes only the keys
// that changed, so the rest of the file stays as the user wrote it.
#pragma once

#include "SettingsFile.h"

#include <QDialog>
#include <QString>
#include <filesystem>
#include <vector>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

class CheckSettingsDialog : public QDialog
{
    Q_OBJECT

public:
    explicit CheckSettingsDialog(std::filesystem::path file, QWidget* parent = nullptr);
    ~CheckSettingsDialog() override;

    // Shows the dialog over userconfig::SettingsPath() and waits for it; true when the user left
    // it with 确定 and the file holds what the dialog showed.
    static bool EditCheckSettings(QWidget* parent = nullptr);

    QLineEdit* UrlEdit() const { return url_; }
    QLineEdit* ExpectEdit() const { return expect_; }
    QLineEdit* ConnectTimeoutEdit() const { return connectTimeout_; }
    QLineEdit* TimeoutEdit() const { return timeout_; }
    QLineEdit* ParallelEdit() const { return parallel_; }
    QCheckBox* HttpsBox() const { return https_; }
    QLineEdit* HttpsUrlEdit() const { return httpsUrl_; }
    QCheckBox* DetectTypeBox() const { return detectType_; }
    QCheckBox* JudgeBox() const { return judge_; }
    QLineEdit* JudgeUrlEdit() const { return judgeUrl_; }
    QLineEdit* PortEdit() const { return port_; }
    QComboBox* StrategyBox() const { return strategy_; }
    QComboBox* AnonymityBox() const { return anonymity_; }
    QLineEdit* CountriesEdit() const { return countries_; }
    QLineEdit* DirectEdit() const { return direct_; }
    // [gateway] direct_countries: 不直连, 本国, or 指定国家… with the codes typed beside it.
    enum class DirectCountriesChoice
    {
        None,
        Own,
        Listed,
    };
    QComboBox* DirectCountriesBox() const { return directCountries_; }
    QLineEdit* DirectCountryCodesEdit() const { return directCodes_; }
    // The pool while the gateway runs.
    QSpinBox* KeepSpin() const { return keep_; }
    QSpinBox* RefreshMinutesSpin() const { return refreshMinutes_; }
    QSpinBox* RefillParallelSpin() const { return refillParallel_; }
    QSpinBox* HealthSecondsSpin() const { return healthSeconds_; }
    QSpinBox* GiveUpMinutesSpin() const { return giveUpMinutes_; }
    QPushButton* DefaultsButton() const { return defaultsButton_; }
    QPushButton* OkButton() const { return okButton_; }
    QPushButton* CancelButton() const { return cancelButton_; }
    // At the top: the values of the file that could not be used, and the defaults used instead.
    QLabel* WarningsLabel() const { return warningsLabel_; }
    // Under 同时检测: shown when the system's open-file limit allows fewer slots than typed.
    QLabel* ParallelLimitLabel() const { return parallelLimit_; }
    // Under the form: the first bad field and why.
    QLabel* InvalidLabel() const { return invalidLabel_; }

private:
    // A typed field: the file's key it stands for and how the label names it.
    struct TextField
    {
        QLineEdit* edit;
        QString name;
        const char* group;
        const char* key;
        bool number; // an empty one is named as empty, not as no number
    };

    void Show(const userconfig::Settings& settings);
    void ShowHttpsUrlReach();
    void ShowJudgeUrlReach();
    DirectCountriesChoice ChosenDirectCountries() const;
    void ShowDirectCodesReach();
    void FollowUrl(const QString& url);
    void Recheck();
    void ShowParallelLimit();
    QString ProblemOf(const TextField& field) const;
    userconfig::Settings Edited() const;
    void Save();

    std::filesystem::path path_;
    userconfig::SettingsFile loaded_;
    QString loadError_; // the file could not be read: nothing can be saved over it
    QString shownUrl_;  // the check address before the latest edit, for FollowUrl

    QLabel* warningsLabel_;
    QLineEdit* url_;
    QLineEdit* expect_;
    QLineEdit* connectTimeout_;
    QLineEdit* timeout_;
    QLineEdit* parallel_;
    QLabel* parallelLimit_;
    QCheckBox* https_;
    QLabel* httpsUrlCaption_ = nullptr;
    QLineEdit* httpsUrl_;
    QCheckBox* detectType_;
    QCheckBox* judge_;
    QLabel* judgeUrlCaption_ = nullptr;
    QLineEdit* judgeUrl_;
    QLineEdit* port_;
    QComboBox* strategy_;
    QComboBox* anonymity_;
    QLineEdit* countries_;
    QLineEdit* direct_;
    QComboBox* directCountries_;
    QLineEdit* directCodes_;
    QSpinBox* keep_;
    QSpinBox* refreshMinutes_;
    QSpinBox* refillParallel_;
    QSpinBox* healthSeconds_;
    QSpinBox* giveUpMinutes_;
    QLabel* invalidLabel_;
    QPushButton* defaultsButton_;
    QDialogButtonBox* buttons_;
    QPushButton* okButton_;
    QPushButton* cancelButton_;
    std::vector<TextField> fields_;
};
