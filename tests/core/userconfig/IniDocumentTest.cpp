// Taking keys and emptied groups out of a hand-written INI file: every other byte stays.
#include "IniDocument.h"

#include <gtest/gtest.h>

using userconfig::IniDocument;

namespace {

TEST(IniDocumentRemove, KeysAndEmptiedGroupsGoAndNothingElseMoves)
{
    const struct
    {
        const char* name;
        std::string before;
        // A plain function pointer is enough because the lambdas capture nothing. Most check the
        // result of each removal themselves; the loop compares the bytes.
        void (*edit)(IniDocument&);
        std::string after;
    } cases[] = {
        {"a key among others, every copy of it",
         "[a]\r\nx = 1\r\n; note\r\ny=2\r\nx=3\r\n[b]\r\nx = 4",
         [](IniDocument& d) { EXPECT_TRUE(d.RemoveKey("a", "x")); },
         "[a]\r\n; note\r\ny=2\r\n[b]\r\nx = 4"},
        {"a key that is not there", "[a]\nx = 1\n",
         [](IniDocument& d) { EXPECT_FALSE(d.RemoveKey("b", "x")); }, "[a]\nx = 1\n"},
        {"an added group with the blank line before it", "[a]\nx = 1\n",
         [](IniDocument& d) {
             // Setting a key in a group that does not exist adds a blank line and the header as
             // well. Removing the group must take that blank line along, or the bytes would differ
             // from the start.
             d.SetValue("b", "y", "2");
             EXPECT_TRUE(d.RemoveKey("b", "y"));
             EXPECT_TRUE(d.RemoveGroupIfEmpty("b"));
         },
         "[a]\nx = 1\n"},
        {"an emptied group between two others", "[a]\nx=1\n\n[b]\ny=2\n\n[c]\nz=3\n",
         [](IniDocument& d) {
             // Two blank lines surround [b]. One goes with the group and one stays, so [a] and [c]
             // remain a single blank line apart.
             EXPECT_TRUE(d.RemoveKey("b", "y"));
             EXPECT_TRUE(d.RemoveGroupIfEmpty("b"));
         },
         "[a]\nx=1\n\n[c]\nz=3\n"},
        {"a group with a comment stays", "[b]\n# mine\ny=2\n",
         [](IniDocument& d) {
             // A comment counts as content: the key goes, but the header stays above the user's
             // note.
             EXPECT_TRUE(d.RemoveKey("b", "y"));
             EXPECT_FALSE(d.RemoveGroupIfEmpty("b"));
         },
         "[b]\n# mine\n"},
        {"a group with keys stays", "[b]\ny=2\n",
         [](IniDocument& d) { EXPECT_FALSE(d.RemoveGroupIfEmpty("b")); }, "[b]\ny=2\n"},
        {"a file of nothing else ends up empty", "",
         [](IniDocument& d) {
             d.SetValue("b", "y", "2");
             d.RemoveKey("b", "y");
             d.RemoveGroupIfEmpty("b");
         },
         ""},
        {"new keys with the file's own separator", "[a]\nx=1\n",
         [](IniDocument& d) {
             // Applies to keys written from now on, in old and new groups alike; the existing x=1
             // is not touched.
             d.SetNewKeySeparator("=");
             d.SetValue("a", "y", "2");
             d.SetValue("b", "z", "3");
         },
         "[a]\nx=1\ny=2\n\n[b]\nz=3\n"},
    };
    for (const auto& c : cases) {
        IniDocument document = IniDocument::FromBytes(c.before);
        c.edit(document);
        EXPECT_EQ(document.ToBytes(), c.after) << c.name;
    }
}

TEST(IniDocumentRemove, AnEarlierCopyDoesNotShowThroughARemovedKey)
{
    // The last copy of a key is the one that counts. Removing just that one would bring "old" back
    // to life, so the value must be absent afterwards.
    IniDocument document = IniDocument::FromBytes("[a]\nx=old\nx=new\n");
    document.RemoveKey("a", "x");
    EXPECT_EQ(document.Value("a", "x"), std::nullopt);
}

} // namespace
