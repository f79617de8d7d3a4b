#pragma once

class UserInterface;

// While the object lives, a personal store that needs its password asks it through the
// run's user interface (UserInterface::AskStorePassword), with the refused-answer notice
// when the previous answer was wrong.
class StorePasswordQuestion {
  public:
    explicit StorePasswordQuestion(UserInterface& ui);
    ~StorePasswordQuestion();
    StorePasswordQuestion(const StorePasswordQuestion&) = delete;
    StorePasswordQuestion& operator=(const StorePasswordQuestion&) = delete;
};
