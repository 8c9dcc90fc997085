/*
 * Checks 工具 steps from their text down to their bytes: how a chain is read, how text is sealed and
 * encoded, what running a chain replies and writes, and what has to be confirmed first. A chain
 * travels as one string, which the registry splits into steps with named arguments; at run time a
 * step without its own text works on the result of the step before it. Tests that need a home
 * build their own ToolsChain, so no file or result carries over between tests. Replies are matched
 * by fragments, saved files by their exact content.
 */
#include <gtest/gtest.h>

#include "commands/families/tools_crypto.h"
#include "commands_tools_support.h"
#include "util/base64.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ToolsChain;
using testing_support::write_file;
using Args = std::map<std::string, std::string, std::less<>>;

// Made with the fixed format and the key "tvk"; the Web UI's palette carries one like it.
constexpr std::string_view kSample =
    "Aeg2U7RSUs5Dq9Ki/DooduX7G2vGzoxwZ/gG6kqgpswWz2Sqpr8ljfb6kD9f4EPTDuPfLnt0hy3MH5zgsIJyYN0eIts=";

struct ParsedOp {
    std::string op;
    Args args;
};

// `steps` lists the expected result in chain order. A continuation such as 上传数据 or 加密密钥为 adds an
// argument to the step before it and gets no entry of its own.
struct ParseCase {
    std::string input;
    std::vector<ParsedOp> steps;
};

class ToolsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ToolsParse, ReadsStepsAndTheirContinuations) {
    ToolsChain chain;
    const auto steps = chain.parse(GetParam().input);
    // Stops the test on a wrong count, since the loop indexes both lists with the same i.
    ASSERT_EQ(steps.size(), GetParam().steps.size()) << GetParam().input;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].family, "工具");
        EXPECT_EQ(steps[i].op, GetParam().steps[i].op) << GetParam().input;
        EXPECT_EQ(steps[i].args, GetParam().steps[i].args) << GetParam().input;
    }
}

// The inputs vary what may differ between users: “” or straight quotes, a full-width comma, an
// ASCII comma or nothing before a continuation, and Get or get. Commas and line breaks inside ```
// belong to the value, so ```a,b，c``` stays one text and does not split the chain.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ToolsParse,
    ::testing::Values(
        ParseCase{"Get请求“https://example.com/a?b=1”",
                  {{"get", {{"url", "https://example.com/a?b=1"}}}}},
        ParseCase{"get请求\"http://127.0.0.1:8080\"",
                  {{"get", {{"url", "http://127.0.0.1:8080"}}}}},
        ParseCase{"Post请求“https://x.io”，上传数据```{\"a\":1,\"b\":\"，\"}```",
                  {{"post", {{"url", "https://x.io"}, {"data", "{\"a\":1,\"b\":\"，\"}"}}}}},
        ParseCase{"Post请求\"https://x.io\"，上传文件```桌面/1.txt```",
                  {{"post", {{"url", "https://x.io"}, {"file", "桌面/1.txt"}}}}},
        ParseCase{"Post请求“https://x.io”上传数据```多行\n数据```",
                  {{"post", {{"url", "https://x.io"}, {"data", "多行\n数据"}}}}},
        ParseCase{
            "设置Cookie```{\"Name\":\"session_id\",\"Value\":\"202612\",\"Path\":\"/\"}```，"
            "设置请求头```{\"User-Agent\":\"Tovakmate\"}```，关闭证书验证，Get请求“https://x.io”",
            {{"cookie",
              {{"json", "{\"Name\":\"session_id\",\"Value\":\"202612\",\"Path\":\"/\"}"}}},
             {"headers", {{"json", "{\"User-Agent\":\"Tovakmate\"}"}}},
             {"insecure", {}},
             {"get", {{"url", "https://x.io"}}}}},
        ParseCase{"加密```xxx```,加密密钥为```tvk```",
                  {{"encrypt", {{"text", "xxx"}, {"key", "tvk"}}}}},
        ParseCase{"加密```a,b，c```加密密钥为```k```",
                  {{"encrypt", {{"text", "a,b，c"}, {"key", "k"}}}}},
        ParseCase{"解密```" + std::string(kSample) + "```,解密密钥为```tvk```",
                  {{"decrypt", {{"text", std::string(kSample)}, {"key", "tvk"}}}}},
        ParseCase{"加密文件“桌面/1.txt”,加密密钥为```tvk```",
                  {{"encrypt_file", {{"path", "桌面/1.txt"}, {"key", "tvk"}}}}},
        ParseCase{"解密文件“桌面/1.txt.enc”,解密密钥为```tvk```",
                  {{"decrypt_file", {{"path", "桌面/1.txt.enc"}, {"key", "tvk"}}}}},
        // Without a text, 加密 takes the previous step's result.
        ParseCase{"Get请求“https://x.io”，加密，加密密钥为```k```，保存加密内容到“桌面/1.txt”文件",
                  {{"get", {{"url", "https://x.io"}}},
                   {"encrypt", {{"key", "k"}}},
                   {"save", {{"path", "桌面/1.txt"}}}}},
        ParseCase{
            "解密```x```，解密密钥为```k```，保存解密内容到\"桌面/2.txt\"文件",
            {{"decrypt", {{"text", "x"}, {"key", "k"}}}, {"save", {{"path", "桌面/2.txt"}}}}}));

struct MalformedCase {
    std::string input;
    // A fragment of the error, so the rest of the wording can change without touching the table.
    std::string reply_part;
};

class ToolsMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(ToolsMalformed, SaysWhatFormItExpects) {
    ToolsChain chain;
    auto steps = chain.registry().parse_chain(GetParam().input);
    // The outer value must be present: the family recognises the step as its own and explains the
    // mistake, where an empty result would pass the text on as no command at all.
    ASSERT_TRUE(steps.has_value()) << GetParam().input;
    ASSERT_FALSE(steps->has_value()) << GetParam().input;
    EXPECT_NE(steps->error().find(GetParam().reply_part), std::string::npos) << steps->error();
}

// These mistakes are caught while reading, before any step runs. An address with a user and
// password is refused like one with another scheme, and line breaks in a header value or a
// semicolon in a cookie value are refused because they would start another header or attribute. In
// the last case 上传数据 cannot continue a Get, so it is counted as step 2.
INSTANTIATE_TEST_SUITE_P(
    Inputs, ToolsMalformed,
    ::testing::Values(MalformedCase{"Get请求“ftp://x.io”", "http://或https://"},
                      MalformedCase{"Get请求", "http://或https://"},
                      MalformedCase{"Get请求“https://user:pw@x.io”", "http://或https://"},
                      MalformedCase{"Post请求“https://x.io”，上传数据", "上传数据的内容"},
                      MalformedCase{"设置Cookie```session_id=1```", "JSON"},
                      MalformedCase{"设置Cookie```{\"Value\":\"1\"}```", "Name和Value"},
                      MalformedCase{"设置Cookie```{\"Name\":\"a\",\"Value\":\"1;b=2\"}```",
                                    "不允许的字符"},
                      MalformedCase{"设置请求头```[\"User-Agent\"]```", "JSON对象"},
                      MalformedCase{"设置请求头```{\"X-A\":\"1\\r\\nX-B: 2\"}```", "不允许的字符"},
                      MalformedCase{"加密```x```,加密密钥为``````", "密钥不能为空"},
                      MalformedCase{"加密文件,加密密钥为```k```", "文件路径"},
                      MalformedCase{"保存内容到文件", "文件路径"},
                      MalformedCase{"Get请求“https://x.io”，上传数据```x```", "第2步"}));

// Near misses must give no result instead of an error. “加密货币是什么” begins with 加密 and “设置Cookies”
// with 设置Cookie, yet neither is a step of this family.
TEST(ToolsParseOthers, LeavesOtherTextsToOtherFamilies) {
    ToolsChain chain;
    for (const char* text :
         {"加密货币是什么", "保存网页", "设置Cookies```{}```", "今天天气怎么样"}) {
        EXPECT_FALSE(chain.registry().parse_chain(text).has_value()) << text;
    }
}

TEST(Seal, TheSampleOpensAndEveryFailureIsClean) {
    auto sample = util::base64_decode(kSample);
    ASSERT_TRUE(sample);
    EXPECT_EQ(unseal(*sample, "tvk"), "欢迎使用Tovak助手");

    // One message covers a wrong key, an empty key and damaged bytes, so the reply does not tell
    // which of them it was.
    const std::string wrong = "密钥错误或内容已损坏";
    // The trailing space counts: a key is used exactly as given, without trimming.
    EXPECT_EQ(unseal(*sample, "tvk ").error(), wrong);
    EXPECT_EQ(unseal(*sample, "").error(), wrong);
    // One flipped bit in each region must be noticed: the leading byte, the salt (1 to 16), the
    // nonce (17 to 28), the bytes after the nonce, and the very last byte.
    for (std::size_t at :
         {std::size_t{0}, std::size_t{5}, std::size_t{20}, std::size_t{30}, sample->size() - 1}) {
        std::string damaged = *sample;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        EXPECT_EQ(unseal(damaged, "tvk").error(), wrong) << "byte " << at;
    }
    EXPECT_EQ(unseal(sample->substr(0, sample->size() - 1), "tvk").error(), wrong);
    // 44 bytes is one less than the 45 that sealing adds, so this is shorter than even a sealed
    // empty text and has to be refused by its length.
    EXPECT_EQ(unseal(sample->substr(0, 44), "tvk").error(), wrong);
    EXPECT_EQ(unseal("", "tvk").error(), wrong);
}

TEST(Seal, RoundTripsAnyBytesAndNeverRepeats) {
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once.
    const std::string binary("\0\xff\x01 中文\n", 10);
    for (const std::string& plain :
         {std::string(), std::string("xxx"), binary, std::string(100000, 'a')}) {
        auto first = seal(plain, "密钥");
        auto second = seal(plain, "密钥");
        ASSERT_TRUE(first && second);
        // Sealing adds a fixed 45 bytes: 1 leading byte, 16 of salt, 12 of nonce and 16 more. The
        // empty text thus becomes 45 bytes and "xxx" 48.
        EXPECT_EQ(first->size(), plain.size() + 45);
        EXPECT_EQ((*first)[0], '\x01');
        // Same text and same key must still differ, which rests on a new salt and nonce for each
        // call; the two checks below look at each of them alone.
        EXPECT_NE(*first, *second);
        EXPECT_NE(first->substr(1, 16), second->substr(1, 16));    // salt
        EXPECT_NE(first->substr(17, 12), second->substr(17, 12));  // nonce
        EXPECT_EQ(unseal(*first, "密钥"), plain);
        EXPECT_EQ(unseal(*second, "密钥"), plain);
    }
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
    // Lengths 0 to 6 go through each remainder by 3 twice, and so through endings with no, two and
    // one padding sign.
    for (std::string bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        EXPECT_EQ(util::base64_decode(util::base64_encode(bytes)), bytes);
    }
    EXPECT_EQ(util::base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(util::base64_encode("fo"), "Zm8=");
    // A line break inside the text is skipped, so wrapped base64 can be pasted.
    EXPECT_EQ(util::base64_decode("Zm9v\nYmFy"), "foobar");
    // In order: a sign outside the alphabet, data after the padding, a lone character that cannot
    // hold a byte, too much padding, padding after a complete group, and text that is not ASCII.
    for (const char* bad : {"Zm9v!", "Zm8=a", "Z", "Zm8===", "Zm9vYmFy=", "欢迎"}) {
        EXPECT_FALSE(util::base64_decode(bad).has_value()) << bad;
    }
}

TEST(ToolsRun, TextEncryptionFeedsDecryptionAndTheSampleDecrypts) {
    ToolsChain chain;
    // The second step has no text and takes the sealed result of the first. The comma inside the
    // fence must not split the chain, and the asterisks come back escaped because the reply is
    // Markdown.
    const std::string round =
        chain.run("加密```你好, **世界**```,加密密钥为```k```，解密，解密密钥为```k```");
    EXPECT_NE(round.find("🔏加密结果"), std::string::npos) << round;
    EXPECT_NE(round.find("🔓解密结果：\n\n你好, \\*\\*世界\\*\\*"), std::string::npos) << round;

    const std::string sample =
        chain.run("解密```" + std::string(kSample) + "```,解密密钥为```tvk```");
    EXPECT_NE(sample.find("欢迎使用Tovak助手"), std::string::npos) << sample;
    // The copy link carries the plain text itself, not the escaped form shown in the reply.
    EXPECT_EQ(testing_support::link_payloads(sample, "copy"),
              std::vector<std::string>{"欢迎使用Tovak助手"});
}

TEST(ToolsRun, WrongKeysAndBadInputFailWithoutGarbage) {
    ToolsChain chain;
    const std::string wrong = chain.run("解密```" + std::string(kSample) +
                                        "```,解密密钥为```tvk2```，保存解密内容到“桌面/1.txt”文件");
    EXPECT_NE(wrong.find("失败：密钥错误或内容已损坏"), std::string::npos) << wrong;
    // The save step comes after the failed one and must not run, not even to create an empty file.
    EXPECT_FALSE(fs::exists(chain.home() / "Desktop" / "1.txt"));

    // These three chains parse and fail only when run: the text is not base64, no key was given,
    // or there is no earlier result to encrypt. An empty key, by contrast, is already refused
    // while parsing.
    EXPECT_NE(chain.run("解密```不是密文```,解密密钥为```k```").find("不是有效的加密内容"),
              std::string::npos);
    EXPECT_NE(chain.run("加密```x```").find("缺少密钥"), std::string::npos);
    EXPECT_NE(chain.run("加密,加密密钥为```k```").find("请把内容写在```中"), std::string::npos);
}

TEST(ToolsRun, FilesRoundTripWithTheirEncSuffix) {
    ToolsChain chain;
    const fs::path desktop = chain.home() / "Desktop";
    // 18 bytes: 9 for the three characters, then a line break, a zero byte, 6 letters and 0xff.
    // The length is given so that the zero byte does not cut the string short.
    const std::string original("第一行\n\0binary\xff", 18);
    write_file(desktop / "1.txt", original);

    const std::string sealed = chain.run("加密文件“桌面/1.txt”,加密密钥为```tvk```");
    EXPECT_NE(sealed.find("🔐已加密到"), std::string::npos) << sealed;
    const std::string enc = read_file(desktop / "1.txt.enc");
    ASSERT_EQ(enc.size(), original.size() + 45);
    EXPECT_EQ(enc[0], '\x01');
    EXPECT_EQ(enc.find("binary"), std::string::npos);

    // With the original gone, the content read back below can only come from the decryption.
    fs::remove(desktop / "1.txt");
    const std::string opened = chain.run("解密文件“桌面/1.txt.enc”,解密密钥为```tvk```");
    EXPECT_NE(opened.find("🔓已解密到"), std::string::npos) << opened;
    EXPECT_EQ(read_file(desktop / "1.txt"), original);

    // A wrong key leaves the existing file as it was.
    write_file(desktop / "1.txt", "keep me");
    const std::string wrong = chain.run("解密文件“桌面/1.txt.enc”,解密密钥为```nope```");
    EXPECT_NE(wrong.find("密钥错误或内容已损坏"), std::string::npos) << wrong;
    // The key has to be verified before the target is opened for writing, or the old content would
    // be lost.
    EXPECT_EQ(read_file(desktop / "1.txt"), "keep me");

    EXPECT_NE(chain.run("加密文件“桌面/missing.txt”,加密密钥为```k```").find("找不到文件"),
              std::string::npos);
}

TEST(ToolsRun, FilesAreEncryptedOrDecryptedOnlyWhereTheReadRuleAllows) {
    ToolsChain chain;
    const fs::path home = chain.home();
    write_file(home / ".ssh" / "id_rsa", "PRIVATE-KEY-TEXT");
    write_file(home / ".ssh" / "sealed.enc", seal("PRIVATE-KEY-TEXT", "k").value());
    // The parent of home is the temporary directory itself, so this file lies outside home but
    // still inside what the test cleans up.
    write_file(home.parent_path() / "outside" / "x.txt", "PRIVATE-KEY-TEXT");
    // The links sit in the visible Desktop while their targets are hidden or outside. A check of
    // the written path alone would let them through, so the rule has to follow links first.
    fs::create_symlink(home / ".ssh" / "id_rsa", home / "Desktop" / "id");
    fs::create_symlink(home / ".ssh" / "sealed.enc", home / "Desktop" / "s.enc");
    fs::create_symlink(home.parent_path() / "outside", home / "Desktop" / "out");
    // “桌面/../../outside/x.txt” climbs from Desktop to home and on to its parent, then down into
    // outside: a path that starts in an allowed folder can still end elsewhere.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"加密文件“桌面/id”", "不能读取隐藏的文件或目录"},
        {"加密文件“~/.ssh/id_rsa”", "不能读取隐藏的文件或目录"},
        {"加密文件“桌面/out/x.txt”", "只能读取用户主目录中的文件"},
        {"加密文件“桌面/../../outside/x.txt”", "只能读取用户主目录中的文件"},
        {"解密文件“桌面/s.enc”", "不能读取隐藏的文件或目录"},
    };
    for (const auto& [step, refusal] : cases) {
        // The text step after it would print what the file step read.
        const std::string reply = chain.run(step + ",密钥为```k```，解密,解密密钥为```k```");
        EXPECT_NE(reply.find(refusal), std::string::npos) << step << ": " << reply;
        EXPECT_EQ(reply.find("PRIVATE"), std::string::npos) << step << ": " << reply;
    }
    // The output names the refused steps would have used: .enc is added when encrypting and
    // removed when decrypting, so s.enc would give s.
    EXPECT_FALSE(fs::exists(home / "Desktop" / "id.enc"));
    EXPECT_FALSE(fs::exists(home / "Desktop" / "s"));
}

TEST(ToolsRun, SavesThePreviousResultOnlyInsideVisibleHome) {
    ToolsChain chain;
    // The folder 新建 does not exist beforehand; saving creates it.
    chain.run("解密```" + std::string(kSample) +
              "```,解密密钥为```tvk```，保存解密内容到“桌面/新建/1.txt”文件");
    EXPECT_EQ(read_file(chain.home() / "Desktop" / "新建" / "1.txt"), "欢迎使用Tovak助手");

    const std::string hidden =
        chain.run("加密```x```,加密密钥为```k```，保存内容到“~/.bashrc”文件");
    EXPECT_NE(hidden.find("不能修改隐藏的文件"), std::string::npos) << hidden;
    EXPECT_FALSE(fs::exists(chain.home() / ".bashrc"));
    const std::string outside =
        chain.run("加密```x```,加密密钥为```k```，保存内容到“/tmp/tovak-x.txt”文件");
    EXPECT_NE(outside.find("只能修改用户主目录中的文件"), std::string::npos) << outside;

    // As the first step of a chain it has no result to save, even though earlier runs on this
    // instance produced some.
    EXPECT_NE(chain.run("保存内容到“桌面/2.txt”文件").find("没有可以保存的内容"),
              std::string::npos);
}

TEST(ToolsEffect, UploadsDataAfterAReadAndOverwritesAskFirst) {
    ToolsChain chain;
    using Effects = std::vector<std::string>;
    // Literal data the user typed, with nothing read before it, goes as it is.
    EXPECT_EQ(chain.effects("Post请求“https://x.io”，上传数据```a```"), Effects{});
    // After a server's answer was read, sending on needs a confirmation naming host and data.
    EXPECT_EQ(chain.effects("Get请求“https://x.io”，Post请求“https://y.io”，上传数据```a```"),
              Effects{"把文字“a”（共 1 个字）发送到“y.io”"});
    // A file asks for confirmation even as the first step, unlike typed text.
    EXPECT_EQ(chain.effects("Post请求\"https://x.io/up\"，上传文件```桌面/1.txt```"),
              Effects{"把文件“" + (chain.home() / "Desktop/1.txt").string() + "”发送到“x.io”"});

    const std::string writes =
        "加密文件“桌面/1.txt”,加密密钥为```k```，解密文件“桌面/2.txt.enc”,解密密钥为```k```，"
        "保存内容到“桌面/3.txt”文件";
    // Nothing exists at the three targets yet, so no step overwrites anything and no question is
    // asked.
    EXPECT_EQ(chain.effects(writes), Effects{});
    // Only the targets are created. The files to be read, 1.txt and 2.txt.enc, stay absent,
    // because the review looks at what would be overwritten and runs nothing.
    for (const char* name : {"1.txt.enc", "2.txt", "3.txt"}) {
        write_file(chain.home() / "Desktop" / name, "old");
    }
    const std::string desktop = (chain.home() / "Desktop").string();
    // One entry per step in chain order, each with the path as typed and the full path it resolves
    // to. The parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(
        chain.effects(writes),
        (Effects{"加密“桌面/1.txt”并覆盖已有的文件“桌面/1.txt.enc”（" + desktop + "/1.txt.enc）",
                 "解密“桌面/2.txt.enc”并覆盖已有的文件“桌面/2.txt”（" + desktop + "/2.txt）",
                 "用上一步的结果覆盖已有的文件“桌面/3.txt”（" + desktop + "/3.txt）"}));
}

}  // namespace
}  // namespace tovak::commands
