#include "SourcesFile.h"

#include "ConfigHome.h"
#include "ConfigPaths.h"
#include "Locations.h"
#include "SourceAddress.h"
#include "SourcesFixtures.h"

using namespace userconfig;
namespace fs = std::filesystem;

namespace {

struct LineCase
{
    std::string text;
    bool isSource;
    bool enabled;
    ProxyProtocol kind;
    std::string location;
    std::string problem;
};

} // namespace

using SourcesFileTest = ConfigHome;

TEST_F(SourcesFileTest, EachLineIsReadAsSourceCommentOrProblem)
{
    const std::vector<LineCase> cases = {
        {"http https://a.example/x.txt", true, true, ProxyProtocol::Http, "https://a.example/x.txt",
         ""},
        {"SOCKS5  http://b.example:1080", true, true, ProxyProtocol::Socks5,
         "http://b.example:1080", ""},
        {"# socks4 https://c.example/4", true, false, ProxyProtocol::Socks4, "https://c.example/4",
         ""},
        {"\t#http /home/u/my list.txt ", true, false, ProxyProtocol::Http, "/home/u/my list.txt",
         ""},
        {"http file:///srv/x.txt", true, true, ProxyProtocol::Http, "file:///srv/x.txt", ""},
        {"# 我的列表 http https://a.example/", false, false, ProxyProtocol::Http, "", ""},
        {"#", false, false, ProxyProtocol::Http, "", ""},
        {"   ", false, false, ProxyProtocol::Http, "", ""},
        {"ftp https://a.example/", false, false, ProxyProtocol::Http, "", "未知类型 ftp"},
        {"https://a.example/", false, false, ProxyProtocol::Http, "",
         "未知类型 https://a.example/"},
        {"socks4", false, false, ProxyProtocol::Http, "", "缺少地址"},
        {"http ftp://a.example/", false, false, ProxyProtocol::Http, "",
         "地址无效：不支持 ftp://，须为 http:// 或 https://"},
        {"http https:///x", false, false, ProxyProtocol::Http, "", "地址无效：缺少主机名"},
        {"http http://a.example:0/", false, false, ProxyProtocol::Http, "",
         "地址无效：端口 0 无效（须为 1–65535）"},
        {"http lists/http.txt", false, false, ProxyProtocol::Http, "",
         "地址无效：须为 http:// 或 https:// 网址，或本地文件的绝对路径"},
        {"http file://server/x.txt", false, false, ProxyProtocol::Http, "",
         "地址无效：只支持本机文件（file:///路径）"},
    };
    for (const LineCase& c : cases) {
        const SourcesFile file = SourcesFile::FromBytes(c.text);
        ASSERT_EQ(file.LineCount(), 1u) << c.text;
        const SourceLine& line = file.Line(0);
        EXPECT_EQ(line.isSource, c.isSource) << c.text;
        EXPECT_EQ(line.enabled, c.enabled) << c.text;
        EXPECT_EQ(line.problem, c.problem) << c.text;
        if (c.isSource) {
            EXPECT_EQ(line.kind, c.kind) << c.text;
            EXPECT_EQ(line.location, c.location) << c.text;
        }
        EXPECT_EQ(line.text, c.text);
    }
}

TEST_F(SourcesFileTest, UnchangedHandEditedFileComesBackByteForByte)
{
    const SourcesFile file = SourcesFile::FromBytes(HandEdited);
    EXPECT_EQ(file.ToBytes(), HandEdited);

    const std::vector<SourceProblem> problems = file.Problems();
    ASSERT_EQ(problems.size(), 2u);
    EXPECT_EQ(problems[0].line, 5u);
    EXPECT_EQ(problems[0].reason, "未知类型 ftp");
    EXPECT_EQ(problems[1].line, 8u);
    EXPECT_EQ(problems[1].reason, "地址无效：缺少主机名");

    // Through the disk too.
    WriteBytes(SourcesPath(), HandEdited);
    SourcesFile loaded;
    std::string error;
    ASSERT_EQ(loaded.LoadOrCreate(SourcesPath(), error), SourcesFile::LoadOutcome::Loaded);
    ASSERT_TRUE(loaded.Save(SourcesPath(), error)) << error;
    EXPECT_EQ(ReadBytes(SourcesPath()), HandEdited);
}

TEST_F(SourcesFileTest, EditsChangeOnlyTheirLines)
{
    SourcesFile file = SourcesFile::FromBytes(HandEdited);
    const std::string bom = "\xEF\xBB\xBF";
    const std::string rest = "\r\nftp ftp://c.example/\r\n"
                             "  socks4\t/srv/lists/my socks4.txt  \n"
                             "# just a note\r\n"
                             "http http://:80/\r\n";

    ASSERT_TRUE(file.SetEnabled(1, false));
    ASSERT_TRUE(file.SetEnabled(3, true));
    ASSERT_TRUE(file.SetEnabled(5, false));
    EXPECT_FALSE(file.SetEnabled(4, true)); // an unreadable line is no source
    EXPECT_EQ(file.ToBytes(), bom + "# my lists\r\n"
                                    "# http https://a.example/list.txt\r\n"
                                    "\r\n"
                                    "socks5 https://b.example:8443/s5?x=1\r\n"
                                    "ftp ftp://c.example/\r\n"
                                    "#   socks4\t/srv/lists/my socks4.txt  \n"
                                    "# just a note\r\n"
                                    "http http://:80/\r\n"
                                    "socks5 file:///srv/lists/s5.txt");

    // Ticking again gives the lines back as they were.
    ASSERT_TRUE(file.SetEnabled(1, true));
    ASSERT_TRUE(file.SetEnabled(5, true));
    EXPECT_EQ(file.Line(1).text, "http https://a.example/list.txt");
    EXPECT_EQ(file.Line(5).text, "  socks4\t/srv/lists/my socks4.txt  ");

    // Added with the file's usual line end; the last line gets one first.
    ASSERT_TRUE(file.Add(ProxyProtocol::Socks4, " https://d.example/4.txt "));
    EXPECT_FALSE(file.Add(ProxyProtocol::Http, "not a location"));
    EXPECT_EQ(file.ToBytes(), bom +
                                  "# my lists\r\n"
                                  "http https://a.example/list.txt\r\n"
                                  "\r\n"
                                  "socks5 https://b.example:8443/s5?x=1" +
                                  rest +
                                  "socks5 file:///srv/lists/s5.txt\r\n"
                                  "socks4 https://d.example/4.txt\r\n");

    file.Remove(1);
    file.Remove(3);
    EXPECT_EQ(file.ToBytes(), bom + "# my lists\r\n"
                                    "\r\n"
                                    "socks5 https://b.example:8443/s5?x=1\r\n"
                                    "  socks4\t/srv/lists/my socks4.txt  \n"
                                    "# just a note\r\n"
                                    "http http://:80/\r\n"
                                    "socks5 file:///srv/lists/s5.txt\r\n"
                                    "socks4 https://d.example/4.txt\r\n");
    ASSERT_EQ(file.Problems().size(), 1u);
    EXPECT_EQ(file.Problems()[0].line, 6u); // numbered as the lines stand now

    file.ReplaceWithDefaults();
    EXPECT_EQ(file.ToBytes(), DefaultBytes);
}

TEST_F(SourcesFileTest, SetSourceRewritesOnlyKindAndLocation)
{
    SourcesFile file = SourcesFile::FromBytes(HandEdited);
    // Unchanged: the line keeps its own spelling.
    ASSERT_TRUE(file.SetSource(1, ProxyProtocol::Http, " https://a.example/list.txt"));
    ASSERT_TRUE(file.SetSource(3, ProxyProtocol::Socks4, "https://b.example:8443/s5?x=1"));
    ASSERT_TRUE(file.SetSource(5, ProxyProtocol::Socks4, "/srv/lists/other.txt"));
    EXPECT_FALSE(file.SetSource(4, ProxyProtocol::Http, "https://c.example/")); // no source
    EXPECT_FALSE(file.SetSource(8, ProxyProtocol::Http, "lists/relative.txt"));
    EXPECT_EQ(file.ToBytes(), "\xEF\xBB\xBF# my lists\r\n"
                              "http https://a.example/list.txt\r\n"
                              "\r\n"
                              "#socks4 https://b.example:8443/s5?x=1\r\n"
                              "ftp ftp://c.example/\r\n"
                              "  socks4 /srv/lists/other.txt\n"
                              "# just a note\r\n"
                              "http http://:80/\r\n"
                              "socks5 file:///srv/lists/s5.txt");
    EXPECT_EQ(file.Line(3).kind, ProxyProtocol::Socks4);
    EXPECT_FALSE(file.Line(3).enabled);
    EXPECT_EQ(file.Line(5).location, "/srv/lists/other.txt");

    ASSERT_TRUE(file.SetEnabled(3, true)); // the rewritten line still switches on and off
    EXPECT_EQ(file.Line(3).text, "socks4 https://b.example:8443/s5?x=1");
}

TEST_F(SourcesFileTest, AddToEmptyAndLfFiles)
{
    SourcesFile empty = SourcesFile::FromBytes("");
    ASSERT_TRUE(empty.Add(ProxyProtocol::Http, "/srv/h.txt", false));
    EXPECT_EQ(empty.ToBytes(), "# http /srv/h.txt\n");
    EXPECT_FALSE(empty.Line(0).enabled);

    SourcesFile lf = SourcesFile::FromBytes("# lists\nhttp http://a.example/");
    ASSERT_TRUE(lf.Add(ProxyProtocol::Socks5, "http://b.example/"));
    EXPECT_EQ(lf.ToBytes(), "# lists\nhttp http://a.example/\nsocks5 http://b.example/\n");
}

TEST_F(SourcesFileTest, DefaultsAreNineEnabledSourcesInOrder)
{
    const SourcesFile file = SourcesFile::Defaults();
    EXPECT_EQ(file.ToBytes(), DefaultBytes);
    ASSERT_EQ(file.LineCount(), 10u);
    EXPECT_FALSE(file.Line(0).isSource);
    const ProxyProtocol kinds[] = {ProxyProtocol::Http, ProxyProtocol::Socks4,
                                   ProxyProtocol::Socks5};
    for (std::size_t i = 1; i < 10; ++i) {
        EXPECT_TRUE(file.Line(i).isSource && file.Line(i).enabled) << i;
        EXPECT_EQ(file.Line(i).kind, kinds[(i - 1) % 3]) << i;
    }
    EXPECT_TRUE(file.Problems().empty());
}

TEST_F(SourcesFileTest, FirstStartWritesDefaultsOnlyWhenThereIsNoFile)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> before; // nullopt: no file
        SourcesFile::LoadOutcome outcome;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, SourcesFile::LoadOutcome::Created, DefaultBytes},
        {"empty file", "", SourcesFile::LoadOutcome::Loaded, ""},
        {"own file", "# mine\r\nhttp /srv/x", SourcesFile::LoadOutcome::Loaded,
         "# mine\r\nhttp /srv/x"},
    };
    for (const Case& c : cases) {
        fs::remove_all(Root() / "config");
        if (c.before)
            WriteBytes(SourcesPath(), *c.before);
        SourcesFile file;
        std::string error;
        EXPECT_EQ(file.LoadOrCreate(SourcesPath(), error), c.outcome) << c.name << ": " << error;
        EXPECT_EQ(ReadBytes(SourcesPath()), c.after) << c.name;
        EXPECT_EQ(file.ToBytes(), c.after) << c.name;
        if (!c.before) {
            EXPECT_EQ(ModeOf(SourcesPath()), 0600u);
        }
    }
}

TEST_F(SourcesFileTest, FirstStartThatCannotWriteSaysWhy)
{
    WriteBytes(Root() / "config", "a file where the folder should be\n");
    SourcesFile file;
    std::string error;
    EXPECT_EQ(file.LoadOrCreate(SourcesPath(), error), SourcesFile::LoadOutcome::Failed);
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    EXPECT_EQ(file.ToBytes(), DefaultBytes); // the program still has lists to show
}

TEST_F(SourcesFileTest, LocationAsTypedIsCheckedOnDisk)
{
    WriteBytes(Root() / "lists" / "my list.txt", "1.2.3.4:80\n");
    const std::string folder = (Root() / "lists").string();
    const std::string file = folder + "/my list.txt";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://raw.example/p/list.txt?x=1&y=2#top", ""},
        {"HTTP://[2001:db8::1]:8080/l", ""},
        {"http://例子.测试/列表", ""},
        {file, ""},
        {"file://" + folder + "/my%20list.txt", ""},
        {"FILE://LocalHost" + folder + "/my%20list.txt", ""},
        {"", "地址为空"},
        {"https://a.example/has blank", "地址里不能有空格或控制字符"},
        {"http://a.example:65536/", "端口 65536 无效（须为 1–65535）"},
        {"http://a.example:/", "缺少端口号"},
        {"http://user:pw@a.example/", "不支持在地址里写用户名和密码"},
        {"http://[2001:db8::1/", "IPv6 地址缺少 ]"},
        {"http://a_b.example!/", "主机名 a_b.example! 无效"},
        {"socks5://a.example/", "不支持 socks5://，须为 http:// 或 https://"},
        {"~/lists.txt", "须为 http:// 或 https:// 网址，或本地文件的绝对路径"},
        {folder + "/none.txt", "文件 " + folder + "/none.txt 不存在"},
        {folder, folder + " 不是普通文件"},
        {"file://" + folder + "/my%2", "file:// 地址里的 % 编码无效"},
        {"file://", "file:// 地址缺少绝对路径"},
    };
    for (const auto& [location, problem] : cases)
        EXPECT_EQ(LocationProblem(location), problem) << location;

    EXPECT_EQ(LocalFileOf("file://" + folder + "/my%20list.txt"), fs::path(file));
    EXPECT_EQ(LocalFileOf(file), fs::path(file));
    EXPECT_EQ(LocalFileOf("https://a.example/x"), std::nullopt);
}

// Alternatives: " | " between them, tried in the order written; one that starts with '#' stays in
// the line but is not tried; a '|' inside an address is part of it; each tried one has to be
// usable, and a line of one location is read as it always was.
TEST_F(SourcesFileTest, AlternativesAreTriedInOrderAndACommentedOneIsNot)
{
    struct Case
    {
        std::string address;
        std::vector<std::string> tried;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"https://a.example/x.txt", {"https://a.example/x.txt"}, ""},
        {"https://a.example/x.txt | https://m.example/x.txt\t|\t/srv/x.txt",
         {"https://a.example/x.txt", "https://m.example/x.txt", "/srv/x.txt"},
         ""},
        {"https://a.example/x.txt | #https://m.example/x.txt | # /srv/x.txt",
         {"https://a.example/x.txt"},
         ""},
        {"#https://a.example/x.txt | https://m.example/x.txt", {"https://m.example/x.txt"}, ""},
        {"https://a.example/x|y.txt", {"https://a.example/x|y.txt"}, ""},
        {"/srv/my|lists.txt", {"/srv/my|lists.txt"}, ""},
        {"https://a.example/x.txt | ftp://m.example/",
         {"https://a.example/x.txt", "ftp://m.example/"},
         "第 2 个地址：不支持 ftp://，须为 http:// 或 https://"},
        {"https://a.example/x.txt |", {"https://a.example/x.txt", ""}, "第 2 个地址：地址为空"},
        {"# https://a.example/x.txt | # https://m.example/x.txt", {}, "所有地址都已注释掉"},
        // One location: a '#' is no comment there, but a bad location, as before.
        {"#https://a.example/x.txt",
         {"#https://a.example/x.txt"},
         "不支持 #https://，须为 http:// 或 https://"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(AlternativesOf(c.address), c.tried) << c.address;
        EXPECT_EQ(AddressProblem(c.address, FileCheck::SyntaxOnly), c.problem) << c.address;
    }

    // In the file: the address is the whole rest of the line, kept to the byte, and switches on
    // and off as any source does.
    const std::string bytes = "http https://a.example/x.txt  |  #https://m.example/x.txt | "
                              "https://n.example/x.txt\n"
                              "# socks5 /srv/a.txt | /srv/b.txt\n"
                              "socks4 https://a.example/4.txt | gopher://m.example/\n";
    SourcesFile file = SourcesFile::FromBytes(bytes);
    EXPECT_EQ(file.ToBytes(), bytes);
    ASSERT_TRUE(file.Line(0).isSource && file.Line(0).enabled);
    EXPECT_EQ(file.Line(0).location,
              "https://a.example/x.txt  |  #https://m.example/x.txt | https://n.example/x.txt");
    EXPECT_EQ(AlternativesOf(file.Line(0).location),
              (std::vector<std::string>{"https://a.example/x.txt", "https://n.example/x.txt"}));
    ASSERT_TRUE(file.Line(1).isSource);
    EXPECT_FALSE(file.Line(1).enabled);
    EXPECT_EQ(file.Line(2).problem,
              "地址无效：第 2 个地址：不支持 gopher://，须为 http:// 或 https://");
    ASSERT_TRUE(file.SetEnabled(1, true));
    ASSERT_TRUE(file.SetSource(0, ProxyProtocol::Http,
                               "https://a.example/x.txt | https://m.example/x.txt"));
    EXPECT_FALSE(file.SetSource(0, ProxyProtocol::Http, "https://a.example/x.txt | relative.txt"));
    EXPECT_EQ(file.ToBytes(), "http https://a.example/x.txt | https://m.example/x.txt\n"
                              "socks5 /srv/a.txt | /srv/b.txt\n"
                              "socks4 https://a.example/4.txt | gopher://m.example/\n");
}

TEST_F(SourcesFileTest, ListsOnGitHubHaveTheirJsDelivrMirror)
{
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://raw.githubusercontent.com/o/r/main/p/q.txt",
         "https://cdn.jsdelivr.net/gh/o/r@main/p/q.txt"},
        {"https://raw.githubusercontent.com/o/r/v1.2/q.txt?x=1",
         "https://cdn.jsdelivr.net/gh/o/r@v1.2/q.txt?x=1"},
        {"https://raw.githubusercontent.com/o/r/main/", std::nullopt}, // no file
        {"https://raw.githubusercontent.com/o/r", std::nullopt},
        {"https://raw.githubusercontent.com/o//main/q.txt", std::nullopt},
        {"http://raw.githubusercontent.com/o/r/main/q.txt", std::nullopt},
        {"https://raw.githubusercontent.com.example/o/r/main/q.txt", std::nullopt},
        {"https://api.proxyscrape.com/v2/?protocol=http", std::nullopt},
    };
    for (const auto& [url, mirror] : cases)
        EXPECT_EQ(GitHubMirrorOf(url), mirror) << url;

    // Every default on GitHub names its mirror second; the others stand alone.
    const SourcesFile defaults = SourcesFile::Defaults();
    for (std::size_t i = 1; i < defaults.LineCount(); ++i) {
        const std::vector<std::string> tried = AlternativesOf(defaults.Line(i).location);
        ASSERT_FALSE(tried.empty());
        const std::optional<std::string> mirror = GitHubMirrorOf(tried.front());
        EXPECT_EQ(tried.size(), mirror ? 2u : 1u) << tried.front();
        if (mirror && tried.size() == 2) {
            EXPECT_EQ(tried[1], *mirror);
        }
    }
}
