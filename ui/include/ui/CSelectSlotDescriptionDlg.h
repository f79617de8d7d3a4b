#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QComboBox;

// Lets the user pick one of several tokens by its slot description (dialog 131). The
// descriptions are shown in the given order, duplicates included; the caller selects
// the slot by the returned position. The same dialog, with its own caption and prompt,
// picks one of several personal certificate stores.
class CSelectSlotDescriptionDlg : public QDialog {
    Q_OBJECT

  public:
    enum class Purpose { Slot, Store };

    explicit CSelectSlotDescriptionDlg(std::vector<std::string> descriptions,
                                       QWidget* parent = nullptr, Purpose purpose = Purpose::Slot);

    // After OK: the chosen position, none when nothing was selected.
    std::optional<size_t> ChosenPosition() const { return chosenPosition_; }
    // After OK: the chosen description as given, empty when nothing was selected.
    const std::string& Description() const { return description_; }

    QComboBox* slotCombo() const { return slotCombo_; }

  public slots:
    void OnOK();

  private:
    std::vector<std::string> descriptions_;
    QComboBox* slotCombo_ = nullptr;
    std::optional<size_t> chosenPosition_;
    std::string description_;
};
