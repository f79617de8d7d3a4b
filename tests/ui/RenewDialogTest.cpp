/*
 * Drives the renewal dialog over a card or store scenario and compares its table, links and layout
 * with the proposal model behind it. Dialog and model stay connected: ticks, the advanced view and
 * a changed certificate are made in the dialog and then read back from the scenario's model. Tests
 * that open a second dialog call exec() with a chain of ModalDriver steps, where each step waits
 * until a dialog of its type is the active modal one. Mouse input goes to the text of a cell,
 * because a link reacts there and not over the whole cell.
 */
#include "ui/CRenewCertificatesDlg.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include "DesktopTestKit.h"
#include "ModalDriver.h"
#include "QtGTestPrinters.h"
#include "RenewScenario.h"
#include "certs/CertificateDescription.h"
#include "common/StringTable.h"
#include "ui/CCertificateViewDlg.h"
#include "ui/CChooseCertificateDlg.h"
#include "ui/CLinkListCtrl.h"

namespace {

using ProposalTest::Fingerprint;
using VtrCommon::Language;

// A cell without an item reads as empty, so a missing item and an empty text look the same to the
// callers.
QString Cell(const CLinkListCtrl& list, int row, int column) {
    const QTableWidgetItem* item = list.item(row, column);
    return item == nullptr ? QString() : item->text();
}

// A point on the text of a cell, scrolled into view first.
QPoint OnText(CLinkListCtrl& list, int row, int column) {
    // The text rectangle is relative to the visible part of the list, so the scrolling and any
    // pending layout must be finished before it is read.
    list.scrollToItem(list.item(row, column));
    QCoreApplication::processEvents();
    const QRect text = list.CellTextRect(row, column);
    EXPECT_FALSE(text.isEmpty()) << row << "," << column;
    // Two pixels inside the left edge and at middle height, so that the point hits even a short
    // text.
    return QPoint(text.left() + 2, text.center().y());
}

void ClickText(CLinkListCtrl& list, int row, int column) {
    // The viewport, not the list itself, receives the mouse events of a scrolling widget, and the
    // point is in its coordinates.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, OnText(list, row, column));
}

void MoveMouse(CLinkListCtrl& list, const QPoint& position) {
    QMouseEvent move(QEvent::MouseMove, position, list.viewport()->mapToGlobal(position),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    // sendEvent() delivers the event before it returns, so the caller can read the new cursor
    // straight away.
    QCoreApplication::sendEvent(list.viewport(), &move);
}

class RenewDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { VtrCommon::SetLanguage(Language::English); }
    void TearDown() override { VtrCommon::SetLanguage(Language::English); }
};

TEST_F(RenewDialogTest, RowsShowTheProposalsWithCheckBoxesAndLinks) {
    for (const Language language : {Language::English, Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        // Scenario and dialog are built afresh after the language has been set, because the dialog
        // already carries its texts when its constructor ends.
        CardScenario scenario;
        const ProposalModel& model = *scenario.model;
        // The second argument is the step that OK runs. It is left empty in the tests that never
        // press this dialog's OK button.
        CRenewCertificatesDlg dialog(*scenario.model, {});
        CLinkListCtrl& list = *dialog.list();
        const bool english = language == Language::English;
        EXPECT_EQ(dialog.windowTitle(), english ? QStringLiteral("Renew certificates")
                                                : QStringLiteral("Tanúsítványok megújítása"));
        EXPECT_EQ(ShownText(dialog.advancedViewBox()->text()),
                  english ? QStringLiteral("Advanced view") : QStringLiteral("Haladó nézet"));
        EXPECT_FALSE(dialog.advancedViewBox()->isChecked());
        EXPECT_TRUE(list.showGrid());
        EXPECT_FALSE(list.horizontalHeader()->sectionsClickable());
        ASSERT_EQ(list.columnCount(), 9);  // the store column hides with one store
        for (int column = 0; column < 9; ++column) {
            EXPECT_EQ(list.horizontalHeaderItem(column)->text().toStdString(),
                      ProposalModel::ColumnHeading(static_cast<size_t>(column)));
            // All nine columns exist from the start, and the plain view only hides those from 5
            // on. Column numbers therefore mean the same in both views.
            EXPECT_EQ(list.isColumnHidden(column), column >= 5) << column;
        }
        EXPECT_EQ(list.horizontalHeaderItem(1)->text(),
                  english ? QStringLiteral("Old certificate") : QStringLiteral("Régi tanúsítvány"));

        ASSERT_EQ(list.rowCount(), 3);
        for (int row = 0; row < 3; ++row) {
            for (int column = 0; column < 5; ++column) {
                EXPECT_EQ(Cell(list, row, column).toStdString(),
                          model.CellText(static_cast<size_t>(row), static_cast<size_t>(column)));
            }
            EXPECT_TRUE(list.item(row, 0)->flags().testFlag(Qt::ItemIsUserCheckable));
            EXPECT_EQ(list.item(row, 0)->checkState() == Qt::Checked,
                      model.IsChecked(static_cast<size_t>(row)));
        }
        EXPECT_EQ(Cell(list, 0, 4).toStdString(), VtrCommon::LoadString(319));
        // The cell holds a fixed text from the string table in place of a certificate description,
        // and it must not become a link, as the set below shows.
        EXPECT_EQ(Cell(list, 1, 1).toStdString(), VtrCommon::LoadString(304));
        EXPECT_EQ(Cell(list, 2, 4).toStdString(), VtrCommon::LoadString(318));
        EXPECT_EQ(list.item(0, 0)->checkState(), Qt::Checked);
        EXPECT_EQ(list.item(1, 0)->checkState(), Qt::Unchecked);

        // Pairs of row and column. Row 0 links both its old and its new certificate, row 1 links
        // nothing, and row 2 links only the new one.
        const std::set<std::pair<int, int>> links = {{0, 1}, {0, 2}, {2, 2}};
        EXPECT_EQ(list.Links(), links);
        for (int row = 0; row < 3; ++row) {
            for (int column = 1; column < 5; ++column) {
                const bool link = links.count({row, column}) != 0;
                const QTableWidgetItem* item = list.item(row, column);
                // Each cell is checked, not just the links, so that link colour or underlining on
                // an ordinary text is caught too.
                EXPECT_EQ(item->foreground().color(), link ? QColor(0, 0, 255) : QColor(0, 0, 0));
                EXPECT_EQ(item->font().underline(), link) << row << "," << column;
            }
        }
    }
}

TEST_F(RenewDialogTest, TheHandCursorShowsOverTheTextOfLinksOnly) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    dialog.resize(1400, 500);
    // Shown first, so that the cells have their real positions when the mouse is moved over them.
    dialog.show();
    CLinkListCtrl& list = *dialog.list();
    const auto cursorAt = [&list](const QPoint& position) {
        MoveMouse(list, position);
        return list.viewport()->cursor().shape();
    };
    EXPECT_EQ(cursorAt(OnText(list, 0, 1)), Qt::PointingHandCursor);
    EXPECT_EQ(cursorAt(OnText(list, 2, 2)), Qt::PointingHandCursor);
    // These two cells contain text but are no links, so text alone must not bring up the hand.
    EXPECT_EQ(cursorAt(OnText(list, 0, 4)), Qt::ArrowCursor);
    EXPECT_EQ(cursorAt(OnText(list, 1, 1)), Qt::ArrowCursor);
    // Beside the text of a link, in the same cell.
    list.setColumnWidth(1, list.CellTextRect(0, 1).width() + 150);
    const QRect cell = list.visualItemRect(list.item(0, 1));
    EXPECT_EQ(cursorAt(QPoint(cell.right() - 10, cell.center().y())), Qt::ArrowCursor);
    EXPECT_FALSE(list.HitTestText(QPoint(cell.right() - 10, cell.center().y())));
    // Going back to a link must bring the hand back, so the arrow has not simply stuck.
    EXPECT_EQ(cursorAt(OnText(list, 0, 2)), Qt::PointingHandCursor);
    dialog.hide();
}

TEST_F(RenewDialogTest, ClickingACertificateOpensTheViewerAndOtherCellsDoNothing) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    dialog.resize(1400, 500);
    std::vector<std::string> viewed;
    bool nothingOpened = false;
    // The SHA-1 field identifies the certificate shown, and accept() closes the viewer so that the
    // renewal dialog becomes active again. Both viewer steps use this function, so the order of
    // the entries tells which click opened which certificate.
    const auto recordViewer = [&viewed](CCertificateViewDlg& viewer) {
        viewed.push_back(viewer.field(QStringLiteral("sha1"))->text().toStdString());
        viewer.accept();
    };
    ModalDriver driver;
    // The steps alternate between the two dialogs. While a viewer is open it is the active modal
    // widget, so the next step for the renewal dialog has to wait until it has closed.
    driver
        .Then<CRenewCertificatesDlg>(
            [](CRenewCertificatesDlg& shown) { ClickText(*shown.list(), 0, 1); })
        .Then<CCertificateViewDlg>(recordViewer)
        .Then<CRenewCertificatesDlg>(
            [](CRenewCertificatesDlg& shown) { ClickText(*shown.list(), 2, 2); })
        .Then<CCertificateViewDlg>(recordViewer)
        .Then<CRenewCertificatesDlg>([&nothingOpened](CRenewCertificatesDlg& shown) {
            CLinkListCtrl& list = *shown.list();
            // One cell of each kind that is not a link: both certificate cells of row 1, the old
            // certificate cell of row 2, and two ordinary columns of row 0.
            for (const auto& [row, column] : {std::pair{1, 1}, {1, 2}, {2, 1}, {0, 3}, {0, 4}}) {
                ClickText(list, row, column);
            }
            // Gives a dialog whose opening was merely queued the chance to appear before the check
            // that this one is still the active modal widget.
            QCoreApplication::processEvents();
            nothingOpened = QApplication::activeModalWidget() == &shown;
            shown.cancelButton()->click();
        });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(driver.AllStepsRan());
    // Row 0 was clicked in the old certificate column, row 2 in the new one, in that order.
    EXPECT_EQ(viewed, (std::vector<std::string>{Fingerprint(scenario.oldCertificate.get()),
                                                Fingerprint(scenario.keyCertificate)}));
    EXPECT_TRUE(nothingOpened);
}

TEST_F(RenewDialogTest, TickingAndClearingARowLeavesItsOperationAsProposed) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    CLinkListCtrl& list = *dialog.list();
    const QString operation = Cell(list, 0, 4);
    // Setting the state in code makes the table report a changed item just as a user's click does,
    // so the model has followed by the next line.
    list.item(0, 0)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(scenario.model->IsChecked(0));
    EXPECT_EQ(Cell(list, 0, 4), operation);
    // The cell and the model are checked separately, since the text on screen could stay the same
    // while the model's changed.
    EXPECT_EQ(scenario.model->CellText(0, kColumnOperation), operation.toStdString());
    list.item(1, 0)->setCheckState(Qt::Checked);
    EXPECT_TRUE(scenario.model->IsChecked(1));
    // This row has no proposed operation, and ticking it must not produce one.
    EXPECT_EQ(Cell(list, 1, 4), QString());
    list.item(0, 0)->setCheckState(Qt::Checked);
    EXPECT_TRUE(scenario.model->IsChecked(0));
    EXPECT_EQ(Cell(list, 0, 4), operation);
}

TEST_F(RenewDialogTest, AdvancedViewAddsLabelIdentifierAndChangeOnTheCard) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    CLinkListCtrl& list = *dialog.list();
    // click() toggles the box and triggers its handler, which setChecked() on the model alone
    // would not exercise.
    dialog.advancedViewBox()->click();
    EXPECT_TRUE(scenario.model->IsAdvancedView());
    for (int column = 5; column < 8; ++column) EXPECT_FALSE(list.isColumnHidden(column));
    EXPECT_EQ(list.horizontalHeaderItem(5)->text(), QStringLiteral("Label"));
    EXPECT_EQ(list.horizontalHeaderItem(6)->text(), QStringLiteral("Identifier"));
    // The heading is empty, and the word "Change" in each row serves as the link.
    EXPECT_EQ(list.horizontalHeaderItem(7)->text(), QString());
    const QStringList labels = {"Alice signing", "Broken", "Alice encryption"};
    const QStringList ids = {"01", "02", "05"};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(Cell(list, row, 5), labels[row]);
        EXPECT_EQ(Cell(list, row, 6), ids[row]);
        EXPECT_EQ(Cell(list, row, 7), QStringLiteral("Change"));
        EXPECT_TRUE(list.IsLink(row, 7));
        EXPECT_TRUE(list.item(row, 7)->font().underline());
        EXPECT_GT(list.columnWidth(5), 0);
    }

    dialog.advancedViewBox()->click();
    EXPECT_FALSE(scenario.model->IsAdvancedView());
    for (int column = 5; column < 8; ++column) EXPECT_TRUE(list.isColumnHidden(column));
    // Hiding a column does not remove its links by itself. They must also leave the link set, or
    // it would no longer match the visible view.
    for (int row = 0; row < 3; ++row) EXPECT_FALSE(list.IsLink(row, 7));
    // Switching the advanced view on and off again has to end with exactly the links the dialog
    // started with.
    EXPECT_EQ(list.Links(), (std::set<std::pair<int, int>>{{0, 1}, {0, 2}, {2, 2}}));
}

TEST_F(RenewDialogTest, AdvancedViewInStoreModeAddsOnlyChange) {
    StoreScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    CLinkListCtrl& list = *dialog.list();
    dialog.advancedViewBox()->click();
    // Label and identifier stay hidden for a store, so only the column with the links appears.
    EXPECT_TRUE(list.isColumnHidden(5));
    EXPECT_TRUE(list.isColumnHidden(6));
    EXPECT_FALSE(list.isColumnHidden(7));
    EXPECT_EQ(Cell(list, 0, 7), QStringLiteral("Change"));
    EXPECT_TRUE(list.IsLink(0, 7));
    dialog.advancedViewBox()->click();
    EXPECT_TRUE(list.isColumnHidden(7));
    EXPECT_FALSE(list.IsLink(0, 7));
}

TEST_F(RenewDialogTest, ChangeListsTheRowsCandidatesAndAppliesTheChoice) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    dialog.resize(1600, 500);
    // The test depends on this start: only because the first renewal is chosen now does picking
    // the second one below count as a change.
    ASSERT_EQ(scenario.model->RowChoice(0), Fingerprint(scenario.firstRenewal));
    QStringList offered;
    QString preselected;
    QString newCell;
    QString operation;
    bool checked = false;
    ModalDriver driver;
    driver
        .Then<CRenewCertificatesDlg>([](CRenewCertificatesDlg& shown) {
            // The link in column 7 exists only in the advanced view, so the box has to be ticked
            // before the click. The click then brings up the chooser, which the next step handles.
            shown.advancedViewBox()->click();
            ClickText(*shown.list(), 0, 7);
        })
        .Then<CChooseCertificateDlg>([&](CChooseCertificateDlg& chooser) {
            QTableWidget& list = *chooser.certificateList();
            for (int row = 0; row < list.rowCount(); ++row) {
                // Description, validity and fingerprint are joined into one line for each
                // candidate, in the same form that the lambda "line" builds from the certificates
                // further down.
                offered.append(list.item(row, 0)->text() + u'|' + list.item(row, 1)->text() + u'|' +
                               list.item(row, 2)->text());
            }
            // The row that is current when the chooser opens has to be the certificate the
            // proposal uses at that moment.
            preselected = list.item(list.currentRow(), 2)->text();
            list.selectRow(1);
            chooser.okButton()->click();
        })
        .Then<CRenewCertificatesDlg>([&](CRenewCertificatesDlg& shown) {
            // Read while the dialog is still open, to show that the table was refreshed as soon as
            // the chooser closed.
            newCell = Cell(*shown.list(), 0, 2);
            operation = Cell(*shown.list(), 0, 4);
            checked = shown.list()->item(0, 0)->checkState() == Qt::Checked;
            shown.cancelButton()->click();
        });
    EXPECT_EQ(dialog.exec(), QDialog::Rejected);
    EXPECT_TRUE(driver.AllStepsRan());
    const auto line = [](X509* certificate) {
        return QString::fromStdString(GetCertificateDescription(certificate) + "|" +
                                      GetValidityText(certificate) + "|" +
                                      Fingerprint(certificate));
    };
    EXPECT_EQ(offered, (QStringList{line(scenario.firstRenewal), line(scenario.secondRenewal)}));
    EXPECT_EQ(preselected.toStdString(), Fingerprint(scenario.firstRenewal));
    // The dialog was cancelled, yet the model keeps the second renewal: a choice takes effect when
    // the chooser is accepted, and cancelling the renewal dialog does not take it back.
    EXPECT_EQ(scenario.model->RowChoice(0), Fingerprint(scenario.secondRenewal));
    EXPECT_EQ(newCell.toStdString(), GetCertificateDescription(scenario.secondRenewal));
    EXPECT_EQ(operation, QStringLiteral("delete and install"));
    EXPECT_TRUE(checked);
}

TEST_F(RenewDialogTest, ChangeOnAnUnreadableCertificateOpensNothingAndCancelKeepsTheRow) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    dialog.resize(1600, 500);
    bool nothingOpened = false;
    ModalDriver driver;
    driver
        .Then<CRenewCertificatesDlg>([&nothingOpened](CRenewCertificatesDlg& shown) {
            shown.advancedViewBox()->click();
            // Row 1 shows the link as well, but clicking it opens no chooser. The events are
            // processed before the check so that a late opening would be seen.
            ClickText(*shown.list(), 1, 7);
            QCoreApplication::processEvents();
            nothingOpened = QApplication::activeModalWidget() == &shown;
            // Still in the same step, the click on row 2 does open a chooser, and the next step
            // cancels it.
            ClickText(*shown.list(), 2, 7);
        })
        .Then<CChooseCertificateDlg>([](CChooseCertificateDlg& chooser) {
            // A chooser opens even when there is a single candidate.
            EXPECT_EQ(chooser.certificateList()->rowCount(), 1);
            chooser.reject();
        })
        .Then<CRenewCertificatesDlg>([](CRenewCertificatesDlg& shown) { shown.reject(); });
    dialog.exec();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(nothingOpened);
    // Rejecting the chooser leaves the row with the certificate it had before.
    EXPECT_EQ(scenario.model->RowChoice(2), Fingerprint(scenario.keyCertificate));
}

TEST_F(RenewDialogTest, ChangeInStoreModeTakesAnotherRenewal) {
    StoreScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    dialog.resize(1600, 500);
    // A store row starts with the last renewal, so picking the first entry of the chooser is a
    // real change.
    ASSERT_EQ(scenario.model->RowChoice(0), Fingerprint(scenario.lastRenewal));
    ModalDriver driver;
    driver
        .Then<CRenewCertificatesDlg>([](CRenewCertificatesDlg& shown) {
            shown.advancedViewBox()->click();
            ClickText(*shown.list(), 0, 7);
        })
        .Then<CChooseCertificateDlg>([](CChooseCertificateDlg& chooser) {
            chooser.certificateList()->selectRow(0);
            chooser.okButton()->click();
        })
        .Then<CRenewCertificatesDlg>([](CRenewCertificatesDlg& shown) { shown.reject(); });
    dialog.exec();
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_EQ(scenario.model->RowChoice(0), Fingerprint(scenario.firstRenewal));
}

TEST_F(RenewDialogTest, GrowingStretchesTheListAndMovesOKAndCancelButNeverBelowTheStart) {
    CardScenario scenario;
    CRenewCertificatesDlg dialog(*scenario.model, {});
    dialog.show();
    // Lets the window take its final size before the starting positions are recorded, since the
    // later checks are all relative to them.
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_EQ(dialog.size(), dialog.initialSize());
    EXPECT_EQ(dialog.minimumSize(), dialog.initialSize());
    const QRect list = dialog.list()->geometry();
    const QRect ok = dialog.okButton()->geometry();
    const QRect cancel = dialog.cancelButton()->geometry();
    const QRect check = dialog.advancedViewBox()->geometry();

    dialog.resize(dialog.initialSize() + QSize(120, 80));
    QCoreApplication::processEvents();
    // The upper left corner stays in place while width and height grow by 120 and 80. The buttons
    // below move by the same amounts but keep their size.
    EXPECT_EQ(dialog.list()->geometry(), list.adjusted(0, 0, 120, 80));
    EXPECT_EQ(dialog.okButton()->geometry(), ok.translated(120, 80));
    EXPECT_EQ(dialog.cancelButton()->geometry(), cancel.translated(120, 80));
    // Only the corner is compared: the check box must stay where it was, whatever its size.
    EXPECT_EQ(dialog.advancedViewBox()->geometry().topLeft(), check.topLeft());

    // A request below the minimum size is not followed, so the dialog ends at its initial size and
    // not 50 pixels smaller.
    dialog.resize(dialog.initialSize() - QSize(50, 50));
    QCoreApplication::processEvents();
    EXPECT_EQ(dialog.size(), dialog.initialSize());
    dialog.hide();
}

TEST_F(RenewDialogTest, OKRunsTheApplyStepAndNothingToDoKeepsTheDialogOpen) {
    StoreScenario scenario;
    int applied = 0;
    // The counter makes the first press of OK report that there is nothing to do and the second
    // that the work was applied, so one run covers both outcomes.
    CRenewCertificatesDlg dialog(*scenario.model, [&applied] {
        return ++applied == 1 ? ApplyStatus::NothingToDo : ApplyStatus::Applied;
    });
    bool stayedOpen = false;
    ModalDriver driver;
    driver.Then<CRenewCertificatesDlg>([&stayedOpen](CRenewCertificatesDlg& shown) {
        shown.okButton()->click();
        // Read between the two presses, because the second one closes the dialog.
        stayedOpen = shown.isVisible();
        shown.okButton()->click();
    });
    EXPECT_EQ(dialog.exec(), QDialog::Accepted);
    EXPECT_TRUE(driver.AllStepsRan());
    EXPECT_TRUE(stayedOpen);
    // Two presses must give two calls: the step runs once for each OK and is not repeated when the
    // dialog closes.
    EXPECT_EQ(applied, 2);
}

}  // namespace
