/*
 * Puts the questions and reports of a renewal run to the user as Qt dialogs. The questions built
 * here run their dialog modally and return an empty optional unless it was accepted, so a caller
 * sees a cancelled question as no answer. Dialogs get their parent from DialogParent, which lets a
 * question raised inside another dialog belong to that dialog. RunTasks pairs a worker with the
 * dialog that shows its progress, while ShowChanges and ShowResult report what came of the run.
 */
#include "ui/DesktopUserInterface.h"

#include <QApplication>
#include <QFileDialog>

#include <algorithm>
#include <limits>

#include "app/ChangeTexts.h"
#include "app/ProposalModel.h"
#include "certs/CertificateDescription.h"
#include "common/StringTable.h"
#include "common/UtfConverter.h"
#include "ui/CCertRefreshResultDlg.h"
#include "ui/CPINDlg.h"
#include "ui/CPasswordDialog.h"
#include "ui/CRenewCertificatesDlg.h"
#include "ui/CSelectSlotDescriptionDlg.h"
#include "ui/CTaskListDlg.h"
#include "ui/MessageBoxes.h"
#include "ui/QtText.h"
#include "ui/StorePasswordPrompt.h"
#include "ui/TaskWorker.h"

namespace {

constexpr unsigned kStringZipFilter = 116;
constexpr unsigned kStringPfxFilter = 320;
constexpr unsigned kStringIncorrectPassword = 238;
constexpr unsigned kStringOpenPfxTitle = 947;
constexpr unsigned kStringOpenZipTitle = 948;
constexpr unsigned kStringOpenPemTitle = 1105;
constexpr unsigned kStringPemFilter = 1104;

// A plain cast would wrap: with a 32-bit unsigned, 4294967296 would become 0, whereas here it
// becomes 4294967295.
unsigned ClampToUnsigned(size_t value) {
    return static_cast<unsigned>(std::min<size_t>(value, std::numeric_limits<unsigned>::max()));
}

}  // namespace

QWidget* DesktopUserInterface::DialogParent() const {
    // Looked up afresh on each call, because the active modal dialog changes during a run; the
    // main parent is used when there is none.
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal : &parent_;
}

void DesktopUserInterface::ShowMessage(const std::string& text, MessageIcon icon) {
    ShowQtMessageBox(text, icon);
}

void DesktopUserInterface::ShowPlainMessage(const std::string& text) {
    ShowPlainMessageBox(text);
}

std::optional<std::string> DesktopUserInterface::ChooseFileToOpen(RunFile file) {
    // A value other than PfxFile or PemFile gets the archive filter. The title below follows the
    // same choice, so a new kind of file must be added in both places.
    const unsigned filterText = file == RunFile::PfxFile   ? kStringPfxFilter
                                : file == RunFile::PemFile ? kStringPemFilter
                                                           : kStringZipFilter;
    const std::string filter = VtrCommon::LoadString(filterText);
    QFileDialog dialog(DialogParent());
    // Titled for what it opens: the file to renew, or the renewed certificates.
    dialog.setWindowTitle(
        LoadQString(file == RunFile::PfxFile   ? kStringOpenPfxTitle
                    : file == RunFile::PemFile ? kStringOpenPemTitle
                                               : kStringOpenZipTitle));
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilter(ToQtFileFilter(filter));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    // first() needs a non-empty list, so an accepted dialog without a file counts as no choice.
    if (files.isEmpty()) return std::nullopt;
    return ToUtf8(files.first());
}

std::optional<SecretString> DesktopUserInterface::AskPfxPassword(const std::string& pfxPath) {
    CPasswordDialog dialog(pfxPath, DialogParent());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    // The dialog is a local that ends on return, so the password is copied out for the caller to
    // own.
    return dialog.Password().Copy();
}

std::optional<SecretString> DesktopUserInterface::AskStorePassword(const std::string& storeName,
                                                                   bool previousRefused) {
    return AskStorePasswordInDialog(storeName, previousRefused);
}

std::optional<SecretString> DesktopUserInterface::AskPfxPasswordAgain(const std::string& pfxPath) {
    // The refusal is told inside the question, as for a database's password.
    CPasswordDialog dialog(pfxPath, CPasswordDialog::Subject::File, DialogParent(),
                           VtrCommon::LoadString(kStringIncorrectPassword));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Password().Copy();
}

std::optional<SecretString> DesktopUserInterface::AskTokenPin(const TokenIdentity& token,
                                                              size_t minLength, size_t maxLength) {
    // The label in the dialog tells the user which token the PIN is for; AskPin is the same
    // question without a label.
    CPINDlg dialog(ClampToUnsigned(minLength), ClampToUnsigned(maxLength), DialogParent(),
                   UtfConverter::ToDisplayUtf8(token.label));
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Pin().Copy();
}

std::optional<SecretString> DesktopUserInterface::AskPin(size_t minLength, size_t maxLength) {
    CPINDlg dialog(ClampToUnsigned(minLength), ClampToUnsigned(maxLength), DialogParent());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.Pin().Copy();
}

std::optional<size_t> DesktopUserInterface::ChoosePersonalStore(
    const std::vector<PersonalStoreEntry>& stores) {
    std::vector<std::string> names;
    // The names keep the order of the stores, so the chosen position is also the index into
    // stores.
    for (const PersonalStoreEntry& store : stores) names.push_back(store.name);
    CSelectSlotDescriptionDlg dialog(names, DialogParent(),
                                     CSelectSlotDescriptionDlg::Purpose::Store);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.ChosenPosition();
}

std::optional<size_t> DesktopUserInterface::ChooseSlot(
    const std::vector<std::string>& descriptions) {
    CSelectSlotDescriptionDlg dialog(descriptions, DialogParent());
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    return dialog.ChosenPosition();
}

bool DesktopUserInterface::RunRenewStep(ProposalModel& model,
                                        const std::function<ApplyStatus()>& apply) {
    CRenewCertificatesDlg dialog(model, apply, DialogParent());
    // The result tells only whether the dialog was accepted. The status that apply returns goes to
    // the dialog, not to this caller.
    return dialog.exec() == QDialog::Accepted;
}

// Blocks until the tasks have run and the user has closed the dialog. The worker must be set
// before exec(), since the dialog's show event starts it only if it is there.
void DesktopUserInterface::RunTasks(const std::string& title, const std::vector<std::string>& tasks,
                                    const std::function<void(ProgressSink&)>& work) {
    // The worker outlives the dialog it reports to; the dialog starts it once shown.
    TaskWorker worker(work);
    CTaskListDlg dialog(ToQString(title), tasks, DialogParent());
    dialog.SetWorker(&worker);
    dialog.exec();
    // The user may press OK while the thread is still winding up. Waiting here ensures that work,
    // and whatever it refers to, is no longer in use when this method returns.
    dialog.WaitForWorker();
}

void DesktopUserInterface::ShowChanges(const ProposalModel& model, const RenewalOutcome& outcome) {
    if (!model.IsCardMode()) return;
    std::string failures;
    for (const AppliedChange& change : outcome.changes) {
        // Successful changes are skipped, and so are those whose row the model does not have,
        // since the text is made from the model and the change together.
        if (change.succeeded || change.row >= model.RowCount()) continue;
        if (!failures.empty()) failures += '\n';
        failures += ChangeFailureText(model, change);
    }
    // Failures are gathered into one box, a line for each: three changes with two failures give a
    // single message of two lines, and no failures give no message.
    if (!failures.empty()) ShowMessage(failures, MessageIcon::Error);
}

void DesktopUserInterface::ShowResult(const NewCertificateMap& newCertificates,
                                      const RenewalOutcome& outcome) {
    // The report is built in full before the dialog opens, with the callback supplying the
    // description of a certificate.
    CCertRefreshResultDlg dialog(
        BuildResultReport(newCertificates, outcome,
                          [](X509* certificate) { return GetCertificateDescription(certificate); }),
        DialogParent());
    dialog.exec();
}
