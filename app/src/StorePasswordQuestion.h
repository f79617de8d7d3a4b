#pragma once

class UserInterface;

// While the object lives, a personal store that needs its password asks it through `ui`
// (UserInterface::AskStorePassword), with the refused-answer notice when the previous answer
// was wrong. One made while another lives (the reading of one store of a run over several)
// takes the questions over until it goes, then hands them back.
class StorePasswordQuestion {
  public:
    explicit StorePasswordQuestion(UserInterface& ui);
    ~StorePasswordQuestion();
    StorePasswordQuestion(const StorePasswordQuestion&) = delete;
    StorePasswordQuestion& operator=(const StorePasswordQuestion&) = delete;

  private:
    UserInterface* previous_;
};
