/*
 * Checks the command line of certrefresh-cli at three levels: the option parser alone, the
 * interface that asks questions and shows messages, and the program run as a process. Interface
 * tests set the options and the typed lines first, then call Interface() to build the object under
 * test over the fixture's terminal and string streams, and compare what was prompted and written.
 * The message language is set outside the fixture, so tests that change it put English back at
 * their end.
 */
#include <deque>
#include <filesystem>
#include <sstream>

#include "CliTestKit.h"
#include "app/StoreKinds.h"
#include "cli/CliOptions.h"
#include "cli/CliUserInterface.h"
#include "common/StringTable.h"

namespace {

// This is the form the parser stores: 40 lower-case hex digits without colons.
const std::string kFingerprint = "0123456789abcdef0123456789abcdef01234567";

TEST(CliOptions, ValidCommandLines) {
    // An empty error is how the parser reports success, so each valid case checks it before the
    // options.
    const ParsedCliOptions defaults = ParseCliOptions({});
    EXPECT_EQ(defaults.error, "");
    EXPECT_EQ(defaults.options.store, StoreKindId::NssDatabase);
    EXPECT_FALSE(defaults.options.zipFile);

    // Values are given both as --name=value and as a separate argument, because the parser must
    // take both forms in one command line.
    const ParsedCliOptions card =
        ParseCliOptions({"--store=card", "--module", "/m.so", "--slot", "2", "--pin-file=pin",
                         "--yes", "--lang", "hu", "--nssdb", "db"});
    EXPECT_EQ(card.error, "");
    EXPECT_EQ(card.options.store, StoreKindId::Token);
    EXPECT_EQ(card.options.modulePath, "/m.so");
    // The slot stays the position as typed, counted from 1. ChooseSlot turns it into an index from
    // 0.
    EXPECT_EQ(card.options.slot, 2u);
    EXPECT_EQ(card.options.pinFile, "pin");
    EXPECT_TRUE(card.options.yes);
    EXPECT_EQ(card.options.language, "hu");
    EXPECT_EQ(card.options.nssDatabase, "db");

    // A PKCS#12 file names the store; fingerprints are taken in either common form.
    const ParsedCliOptions pfx =
        ParseCliOptions({"--pfx", "a.p12", "--zip", "new.zip", "--password-file", "pw", "--only",
                         "01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67", "--only",
                         std::string(40, 'F'), "--dry-run"});
    EXPECT_EQ(pfx.error, "");
    EXPECT_EQ(pfx.options.store, StoreKindId::PfxFile);
    EXPECT_EQ(pfx.options.zipFile, "new.zip");
    // Both spellings are reduced to one form before they enter the set: the 59 characters with
    // colons and mixed case become the 40 of kFingerprint, and forty F become forty f.
    EXPECT_EQ(pfx.options.only, (std::set<std::string>{kFingerprint, std::string(40, 'f')}));
    EXPECT_TRUE(pfx.options.dryRun);
}

TEST(CliOptions, UsageErrors) {
    // The cases cover options that need a partner, options that exclude each other and malformed
    // values. "2x" must fail although it starts with a digit, and "--zip=" has its own message,
    // apart from a --zip with nothing after it.
    const struct {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"file.p12"}, "unexpected argument \"file.p12\""},
        {{"--store", "usb"}, "--store must be one of: personal, pfx, card, pem"},
        {{"--store", "pfx"}, "--store pfx needs --pfx FILE"},
        {{"--store", "card", "--pfx", "a.p12"}, "--pfx belongs to --store pfx"},
        {{"--module", "m.so"}, "--module belongs to --store card"},
        {{"--store", "card", "--slot", "0"},
         "--slot needs a position in the slot list (1, 2, ...)"},
        {{"--store", "card", "--slot", "2x"},
         "--slot needs a position in the slot list (1, 2, ...)"},
        {{"--pin-file", "pin"}, "--pin-file belongs to --store card"},
        {{"--lang", "de"}, "--lang must be en or hu"},
        {{"--dry-run", "--yes"}, "--dry-run and --yes exclude each other"},
        {{"--zip"}, "option --zip needs a value"},
        {{"--zip", "a.zip", "--zip", "b.zip"}, "option --zip is given more than once"},
        {{"--zip="}, "option --zip needs a non-empty value"},
        {{"--yes=1"}, "option --yes takes no value"},
        {{"--only", "abc"}, "--only needs a SHA-1 fingerprint (40 hex digits), not \"abc\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseCliOptions(c.arguments).error, c.error) << c.arguments.front();
    }
}

// Answers typed at a terminal, in turn.
class FakeTerminal final : public Terminal {
  public:
    bool interactive = true;
    std::deque<std::string> lines;
    // Holds each prompt with its flag for hidden input, in the order asked.
    std::vector<std::pair<std::string, bool>> prompts;

    bool IsInteractive() const override { return interactive; }
    std::optional<std::string> ReadLine(const std::string& prompt, bool hidden) override {
        // The prompt is recorded before the lines are looked at, so a question that meets the end
        // of the input is counted too.
        prompts.emplace_back(prompt, hidden);
        // No value means that the input ended. An empty line typed is an empty string, which the
        // interface may treat differently.
        if (lines.empty()) return std::nullopt;
        std::string line = lines.front();
        lines.pop_front();
        return line;
    }
};

class CliInterfaceTest : public ::testing::Test {
  protected:
    // Each call destroys the previous interface and builds a new one, so a reference from an
    // earlier call must not be used afterwards. State such as loaded secrets or a usage error
    // starts afresh, while the terminal and the streams keep their content until a test clears
    // them.
    CliUserInterface& Interface() {
        ui_.emplace(options, terminal, out, err);
        return *ui_;
    }

    CliOptions options;
    FakeTerminal terminal;
    std::ostringstream out;
    std::ostringstream err;

  private:
    // Declared after the options, terminal and streams it is built from, so it is destroyed before
    // them.
    std::optional<CliUserInterface> ui_;
};

// The PIN is asked without echo until its length fits; an empty PIN is asked again at a
// terminal and never given to the card.
TEST_F(CliInterfaceTest, PinLengthIsCheckedAsThePinDialogDoes) {
    // With limits 4 and 8, the first question uses three lines: 3 digits are too short, 9 are too
    // long, and four accented letters (8 bytes in UTF-8) fit. The second question refuses the
    // empty line and takes "1234". The third finds no line left.
    terminal.lines = {"123", "123456789", "\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1", "", "1234"};
    CliUserInterface& ui = Interface();

    EXPECT_EQ(ui.AskPin(4, 8), "\xC3\xA1\xC3\xA1\xC3\xA1\xC3\xA1");
    EXPECT_EQ(ui.AskPin(4, 8), "1234");
    EXPECT_EQ(ui.AskPin(4, 8), std::nullopt);

    // The end of the input at a terminal (Ctrl-D) cancels the question; without a
    // terminal it says what is missing (QuestionEndsTable).
    EXPECT_EQ(err.str(),
              "message: PIN is too short!\nmessage: PIN is too long!\n"
              "error: The PIN is empty; an empty PIN is never sent to the card.\n"
              "message: Cancelled.\n");
    for (const auto& [prompt, hidden] : terminal.prompts) {
        EXPECT_EQ(prompt, "PIN: ");
        EXPECT_TRUE(hidden);
    }
}

// An empty PIN from a file stops the run with a message that names the file, in both
// languages.
TEST_F(CliInterfaceTest, EmptyPinFileIsNamed) {
    TestSupport::TempDir folder;
    // A file with nothing but a line end counts as an empty PIN.
    TestSupport::WriteFile(folder / "empty.txt", std::string("\n"));
    options.pinFile = (folder / "empty.txt").string();
    const struct {
        VtrCommon::Language language;
        std::string expected;
    } cases[] = {
        {VtrCommon::Language::English, "error: The PIN in " + *options.pinFile +
                                           " is empty; an empty PIN is never sent to the card.\n"},
        {VtrCommon::Language::Hungarian, "hiba: A(z) " + *options.pinFile +
                                             " fájlban a PIN üres; üres PIN-t a program nem küld "
                                             "a kártyára.\n"},
    };
    for (const auto& c : cases) {
        VtrCommon::SetLanguage(c.language);
        err.str("");
        // Built after the language is set and the stream cleared, so each pass compares the
        // messages of one language only.
        CliUserInterface& ui = Interface();
        std::string error;
        // Loading succeeds although the PIN is empty; the error appears only when the PIN is asked
        // for.
        ASSERT_TRUE(ui.LoadSecretFiles(error)) << error;
        EXPECT_EQ(ui.AskPin(4, 8), std::nullopt);
        EXPECT_EQ(err.str(), c.expected);
    }
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

// A secret file answers the first question only.
TEST_F(CliInterfaceTest, SecretFilesAnswerOnce) {
    TestSupport::TempDir folder;
    // Only the first line may count as the PIN. "12" with its line end would already be 4
    // characters and pass the minimum, so the "too short" message shows that the rest was dropped.
    TestSupport::WriteFile(folder / "pin.txt", std::string("12\r\nsecond line\n"));
    TestSupport::WriteFile(folder / "password.txt", std::string(""));
    options.pinFile = (folder / "pin.txt").string();
    options.passwordFile = (folder / "password.txt").string();
    CliUserInterface& ui = Interface();
    std::string error;
    ASSERT_TRUE(ui.LoadSecretFiles(error)) << error;

    EXPECT_EQ(ui.AskPin(4, 8), std::nullopt);  // "12" is too short; nothing else to try
    // Unlike an empty PIN, an empty password is a valid answer, as a PFX file can have one.
    EXPECT_EQ(ui.AskPfxPassword("a.p12"), "");
    EXPECT_EQ(ui.AskPfxPassword("a.p12"), std::nullopt);
    // The fake terminal is interactive, yet it is never asked: once a secret file is given, a
    // refused answer ends the question instead of moving on to the terminal.
    EXPECT_TRUE(terminal.prompts.empty());
    // Asked again, the file's answer was refused: the file and the PFX file are named.
    EXPECT_EQ(err.str(), "message: PIN is too short!\nerror: The password in " +
                             (folder / "password.txt").string() + " does not open a.p12.\n");

    // A file that cannot be read fails at loading, before any question is asked.
    options.pinFile = (folder / "missing.txt").string();
    EXPECT_FALSE(Interface().LoadSecretFiles(error));
    EXPECT_TRUE(Contains(error, "missing.txt")) << error;
}

TEST_F(CliInterfaceTest, SlotIsAskedOnATerminalOrTakenFromTheOption) {
    // For two slots, "x" is no number, "3" is past the end and "0" is before the first, so each is
    // asked again. "2" is accepted and returned as index 1. Both readers share a name, so only the
    // position tells them apart.
    terminal.lines = {"x", "3", "0", "2"};
    EXPECT_EQ(Interface().ChooseSlot({"Reader", "Reader"}), 1u);
    EXPECT_TRUE(Contains(err.str(), "  1. Reader\n  2. Reader\n")) << err.str();
    EXPECT_FALSE(Interface().UsageError());

    // All typed lines are used up by now, so the answer can only come from the option: position 2
    // becomes index 1.
    options.slot = 2;
    EXPECT_EQ(Interface().ChooseSlot({"A", "B", "C"}), 1u);

    terminal.interactive = false;
    options.slot.reset();
    // The reference is kept because the usage error must be read from the same object that was
    // asked.
    CliUserInterface& unattended = Interface();
    EXPECT_EQ(unattended.ChooseSlot({"A", "B"}), std::nullopt);
    EXPECT_TRUE(unattended.UsageError());
}

TEST_F(CliInterfaceTest, MessagesCarryTheirKind) {
    CliUserInterface& ui = Interface();
    ui.ShowMessage("Wrong PIN!", MessageIcon::Error);
    ui.ShowMessage("PKCS#11 get slot info error", MessageIcon::Warning);
    ui.ShowMessage("Please, remove the token, and insert it again!", MessageIcon::Information);
    ui.ShowPlainMessage("There are no certificates!");
    EXPECT_EQ(err.str(),
              "error: Wrong PIN!\nwarning: PKCS#11 get slot info error\n"
              "information: Please, remove the token, and insert it again!\n"
              "message: There are no certificates!\n");
    // Messages go to the error stream only, which leaves standard output to the program's results.
    EXPECT_TRUE(out.str().empty());
}

// What a message means travels with the call: a message about the run's file names the
// file the options gave, and only the typed notice means there is nothing to renew; the
// same words sent as an ordinary message mean neither. In both languages.
TEST_F(CliInterfaceTest, MeaningComesFromTheCallNotFromTheWords) {
    using VtrCommon::LoadString;
    options.pfxFile = "old.p12";
    options.zipFile = "renewed.zip";
    // The options hold relative names but messages show absolute, normalized paths, so the
    // expected text is built the same way from the current folder.
    const std::string pfx = std::filesystem::absolute("old.p12").lexically_normal().string();
    const std::string zip = std::filesystem::absolute("renewed.zip").lexically_normal().string();
    for (const VtrCommon::Language language :
         {VtrCommon::Language::English, VtrCommon::Language::Hungarian}) {
        VtrCommon::SetLanguage(language);
        err.str("");
        CliUserInterface& ui = Interface();
        // The texts are loaded inside the loop, after the language is set, so that they match the
        // language of the pass.
        const std::string error = LoadString(641) + ": ";
        const std::string message = LoadString(644) + ": ";
        const std::string parse = LoadString(237);
        const std::string none = LoadString(302);
        const std::string bad = LoadString(313);

        ui.ShowMessage(parse, MessageIcon::Error);
        ui.ShowMessage(bad, MessageIcon::Error);
        ui.ShowPlainMessage(none);
        // The words for "no certificates" have just been shown as a plain message, and that must
        // not set the flag. Only ShowNoCertificates below does.
        EXPECT_FALSE(ui.NothingToRenew());
        ui.ShowFileMessage(parse, MessageIcon::Error, RunFile::PfxFile);
        ui.ShowFileMessage(bad, MessageIcon::Error, RunFile::ZipFile);
        ui.ShowNoCertificates();
        EXPECT_TRUE(ui.NothingToRenew());
        // The first three lines carry no path. The next two repeat the same words with the PFX or
        // ZIP path added, and the last notice reads exactly like the plain one, so the text alone
        // cannot tell them apart.
        EXPECT_EQ(err.str(), error + parse + "\n" + error + bad + "\n" + message + none + "\n" +
                                 error + parse + " (" + pfx + ")\n" + error + bad + " (" + zip +
                                 ")\n" + message + none + "\n");
    }
    VtrCommon::SetLanguage(VtrCommon::Language::English);
}

// certrefresh-cli --store takes the keyword of every registered store kind.
TEST(CliOptions, StoreTakesEveryRegisteredKindsKeyword) {
    // Walking the registry means that a newly registered kind is tested without a change here,
    // unless its keyword also needs a file option, as the two below do.
    for (const StoreKind& kind : StoreKinds()) {
        std::vector<std::string> arguments = {"--store", kind.keyword};
        if (kind.id == StoreKindId::PfxFile) arguments.insert(arguments.end(), {"--pfx", "a"});
        if (kind.id == StoreKindId::PemFile) arguments.insert(arguments.end(), {"--pem", "a"});
        const ParsedCliOptions parsed = ParseCliOptions(arguments);
        EXPECT_EQ(parsed.error, "") << kind.keyword;
        EXPECT_EQ(parsed.options.store, kind.id) << kind.keyword;
    }
    // A word that is no keyword must be refused, otherwise the loop above would prove nothing.
    EXPECT_NE(ParseCliOptions({"--store", "every"}).error, "");
}

class CliProcessTest : public CliTest {};

TEST_F(CliProcessTest, HelpVersionAndUsageErrors) {
    const Run help = RunCli({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Searching backwards from position 0 can match only at the start, so this checks the first
    // line and leaves the rest of the help free to change.
    EXPECT_EQ(help.out.rfind("Usage: certrefresh-cli [OPTIONS]\n", 0), 0u) << help.out;

    const Run version = RunCli({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Compared in full, so this line has to change together with the program's version.
    EXPECT_EQ(version.out, "certrefresh-cli 1.0.4.0\n");

    const Run wrong = RunCli({"--store", "usb"});
    // Status 2 is for a wrong command line; failures during a run, such as the missing module
    // below, give status 1.
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.err,
              "certrefresh-cli: --store must be one of: personal, pfx, card, pem\n"
              "Try 'certrefresh-cli --help'.\n");
    EXPECT_TRUE(wrong.out.empty());
}

TEST_F(CliProcessTest, MissingCardModuleIsALibraryError) {
    const Run run = RunCli({"--store", "card", "--module", Path("missing.so").string()});
    // The options are well formed here, so the run starts and fails only when the library is
    // loaded.
    EXPECT_EQ(run.exitCode, 1);
    // The path tried and the loader's reason, on the terminal and in the log.
    const std::string text = "PKCS#11 library error: cannot load " + Path("missing.so").string() +
                             " (" + Path("missing.so").string() +
                             ": cannot open shared object file: No such file or directory)";
    EXPECT_EQ(run.err, "error: " + text + "\n");
    const std::vector<std::string> errors = EventTexts("error");
    EXPECT_NE(std::find(errors.begin(), errors.end(), text), errors.end());
    // The order of information events matters here: the start of the run is at index 0 and the
    // module path follows. With fewer events, at() throws and the test fails instead of reading
    // past the end.
    EXPECT_EQ(EventTexts("information").at(1),  // after the run's start
              "PKCS#11 module path: " + Path("missing.so").string());
}

}  // namespace

// How each question ends, in both languages: Ctrl-D at a terminal cancels it, the end of
// piped input says what to give, a refused file password is told before it is asked again,
// and the PIN question names its token.
TEST_F(CliInterfaceTest, QuestionEndsTable) {
    using VtrCommon::Language;
    // Selects which of the interface's questions the switch below asks.
    enum class Question { StorePassword, PfxPasswordAgain, TokenPin };
    const struct {
        const char* name;
        Language language;
        Question question;
        bool interactive;
        std::string answer;  // empty: the input ends
        std::string prompt;
        std::string err;
    } cases[] = {
        {"ctrl-d-en", Language::English, Question::StorePassword, true, "",
         "Password for Shared database: ", "message: Cancelled.\n"},
        {"ctrl-d-hu", Language::Hungarian, Question::StorePassword, true, "",
         "Közös adatbázis jelszava: ", "üzenet: Megszakítva.\n"},
        {"empty-hu", Language::Hungarian, Question::StorePassword, true, "\n",
         "Közös adatbázis jelszava: ", "üzenet: Megszakítva.\n"},
        {"pipe-en", Language::English, Question::StorePassword, false, "",
         "Password for Shared database: ",
         "error: A password is needed for Shared database: give --password-file FILE, or "
         "answer on a terminal.\n"},
        {"again-en", Language::English, Question::PfxPasswordAgain, true, "x",
         "Password for alice.p12: ", "error: Incorrect password!\n"},
        {"again-hu", Language::Hungarian, Question::PfxPasswordAgain, true, "x",
         "alice.p12 jelszava: ", "hiba: Hibás jelszó!\n"},
        {"pin-en", Language::English, Question::TokenPin, true, "1234",
         "Token \"alice\" PIN: ", ""},
        {"pin-hu", Language::Hungarian, Question::TokenPin, true, "1234",
         "„alice” token PIN: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VtrCommon::SetLanguage(c.language);
        // A fresh terminal drops the lines and prompts of the previous case; the check for exactly
        // one prompt depends on it.
        terminal = FakeTerminal{};
        terminal.interactive = c.interactive;
        // "\n" stands for an empty line typed.
        if (!c.answer.empty()) terminal.lines = {c.answer == "\n" ? std::string() : c.answer};
        err.str({});
        CliUserInterface& ui = Interface();
        std::optional<SecretString> answer;
        switch (c.question) {
            case Question::StorePassword:
                // The store's name is loaded in the language of the case, since the prompt and the
                // piped-input error both contain it.
                answer = ui.AskStorePassword(VtrCommon::LoadString(442, c.language), false);
                break;
            case Question::PfxPasswordAgain:
                // A full path is passed, but the expected prompt shows only the file name.
                answer = ui.AskPfxPasswordAgain("/tmp/alice.p12");
                break;
            case Question::TokenPin:
                answer = ui.AskTokenPin([] {
                    TokenIdentity alice;
                    alice.label = "alice";
                    return alice;
                }(),
                                       4, 8);
                break;
        }
        // Only a non-empty line gives an answer. An empty line typed for the store password
        // cancels just as Ctrl-D does, so both expect no value.
        EXPECT_EQ(answer.has_value(), !c.answer.empty() && c.answer != "\n");
        // Piped input is asked once as well: the interface tries to read a line first and reports
        // the missing password only when the input ends.
        ASSERT_EQ(terminal.prompts.size(), 1u);
        EXPECT_EQ(terminal.prompts[0].first, c.prompt);
        EXPECT_EQ(err.str(), c.err);
    }
    VtrCommon::SetLanguage(Language::English);
}
