/*
 * Pins down three text contracts: which issuer names are accepted, how a query body is built from
 * key identifiers, and when a command line selects the archive. The comparisons are on exact
 * strings, so a change in case, padding, order or separator fails here. The archive decision takes
 * two steps: the arguments after the program name are joined into one tail, and that tail is then
 * matched as a whole.
 */
#include <gtest/gtest.h>

#include "app/AcceptedIssuerNames.h"
#include "app/ArchiveSwitch.h"
#include "app/QueryBody.h"

TEST(AcceptedIssuerNames, ElevenArdentaIssuingCas) {
    const IssuerNameSet names = AcceptedIssuerNames();
    // Stops the test on a wrong count, before the full comparison of names.
    ASSERT_EQ(names.size(), 11u);
    const IssuerNameSet expected = {
        "Ardenta Issuing CA 01", "Ardenta Issuing CA 02", "Ardenta Issuing CA 03",
        "Ardenta Issuing CA 04", "Ardenta Issuing CA 05", "Ardenta Issuing CA 06",
        "Ardenta Issuing CA 07", "Ardenta Issuing CA 08", "Ardenta Issuing CA 09",
        "Ardenta Issuing CA 10", "Ardenta Issuing CA 11"};
    EXPECT_EQ(names, expected);
    // Exact byte equality: no case folding, no trimming.
    EXPECT_EQ(names.count("ardenta issuing ca 01"), 0u);
    // The number needs its leading zero: "CA 1" does not stand for "CA 01".
    EXPECT_EQ(names.count("Ardenta Issuing CA 1"), 0u);
    EXPECT_EQ(names.count("Ardenta Issuing CA 01 "), 0u);
}

// The set is given as f, a, 0 and must come out as 0, a, f, since digits sort before letters. The
// parameter name is repeated for each identifier.
TEST(QueryBody, PrefixThenIdentifiersAscending) {
    const std::string a(40, 'a');
    const std::string b = "0123456789abcdef0123456789abcdef01234567";
    const std::string c(40, 'f');
    EXPECT_EQ(BuildQueryBody(KeyIdentifierSet{c, a, b}),
              "revocationStatus=VALID&subjectKeyIdentifier[]=" + b +
                  "&subjectKeyIdentifier[]=" + a + "&subjectKeyIdentifier[]=" + c);
}

TEST(QueryBody, NoIdentifiersGivesThePrefixAlone) {
    EXPECT_EQ(BuildQueryBody({}), "revocationStatus=VALID");
}

// The match is on the joined tail, so an empty third argument still counts: it leaves a blank
// after the switch, and the comparison fails.
TEST(ArchiveSwitch, OnlyTheExactTailSelectsTheArchive) {
    const struct {
        std::vector<std::string> arguments;
        bool archive;
    } cases[] = {
        {{"certrefresh", "/certs_from_zip_file"}, true},
        {{"/usr/bin/certrefresh", "/certs_from_zip_file"}, true},
        {{"certrefresh"}, false},
        {{"certrefresh", ""}, false},
        {{"certrefresh", "/CERTS_FROM_ZIP_FILE"}, false},
        {{"certrefresh", "/certs_from_zip_file "}, false},
        {{"certrefresh", " /certs_from_zip_file"}, false},
        {{"certrefresh", "/certs_from_zip_file", "more"}, false},
        {{"certrefresh", "/certs_from_zip_file", ""}, false},
        {{"certrefresh", "certs_from_zip_file"}, false},
        {{"certrefresh", "--certs_from_zip_file"}, false},
    };
    for (const auto& c : cases) {
        const std::string tail = CommandLineTail(c.arguments);
        EXPECT_EQ(IsArchiveSwitch(tail), c.archive) << "[" << tail << "]";
    }
}

TEST(ArchiveSwitch, TailJoinsArgumentsWithSingleBlanks) {
    EXPECT_EQ(CommandLineTail(std::vector<std::string>{"prog"}), "");
    EXPECT_EQ(CommandLineTail(std::vector<std::string>{"prog", "a", "b c", "d"}), "a b c d");
    // The count of 2 leaves out the closing null pointer, which must not be read as an argument.
    const char* argv[] = {"prog", "/certs_from_zip_file", nullptr};
    EXPECT_EQ(CommandLineTail(2, argv), "/certs_from_zip_file");
    EXPECT_TRUE(IsArchiveSwitch(CommandLineTail(2, argv)));
    // With a count of zero the array may be null, so it must not be read, not even for the program
    // name.
    EXPECT_EQ(CommandLineTail(0, nullptr), "");
}
