// 外部服务: how its steps are read, and what they send to a scripted provider and to a local
// robot webhook.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agents_test_support.h"
#include "commands/families/external_services_family.h"
#include "commands/families/file_search_family.h"
#include "commands/registry.h"
#include "commands/runner.h"
#include "commands/trust_policy.h"
#include "providers/media_client.h"
#include "providers/openai_client.h"
#include "providers/provider_store.h"
#include "storage/settings.h"
#include "support/scripted_provider.h"
#include "support/server_process.h"
#include "util/base64.h"

namespace tovak::commands {
namespace {

namespace fs = std::filesystem;
using testing_support::link_payloads;
using testing_support::percent_decode;
using testing_support::TempDir;
using testing_support::write_file;

// "op key=value key=value" with the keys in order, to compare steps in one line.
std::string describe(const Step& step) {
    std::string out = step.op;
    // A step without arguments is described by its op alone, as in "robots".
    for (const auto& [key, value] : step.args) out += " " + key + "=" + value;
    return out;
}

struct ParseCase {
    std::string input;
    std::vector<std::string> steps;  // described steps; empty when an error is expected
    std::string error = {};          // part of the error reply
};

class ExternalServicesParse : public ::testing::TestWithParam<ParseCase> {
  protected:
    ExternalServicesParse() {
        registry_.add(make_external_services_family());
        // Needed for the chain that starts with a file search and sends the result to a robot.
        registry_.add(make_file_search_family());
    }
    CommandRegistry registry_;
};

TEST_P(ExternalServicesParse, ReadsStepsChainsAndMalformedInput) {
    const ParseCase& c = GetParam();
    auto parsed = registry_.parse_chain(c.input);
    // The outer optional says whether the input is a command at all; the inner result says whether
    // it could be read. Malformed input must still pass this first check.
    ASSERT_TRUE(parsed.has_value()) << c.input << " was not taken for a command";
    if (c.steps.empty()) {
        ASSERT_FALSE(*parsed) << c.input;
        EXPECT_NE(parsed->error().find(c.error), std::string::npos) << parsed->error();
        return;
    }
    ASSERT_TRUE(*parsed) << c.input << ": " << parsed->error();
    std::vector<std::string> described;
    for (const Step& step : **parsed) described.push_back(describe(step));
    EXPECT_EQ(described, c.steps) << c.input;
}

// Pieces such as 语音内容为“…” or 修改要求“…” add to the step before them, so two comma pieces can give one
// step, while an upload followed by a question stays two. What is sent to a robot becomes either
// text or file: “桌面/123.png” is read as a path, “欢迎使用Tovak助手” as a message.
INSTANTIATE_TEST_SUITE_P(
    Palette, ExternalServicesParse,
    ::testing::Values(
        ParseCase{"查看大模型", {"models"}},
        ParseCase{"切换大模型“deepseek”", {"switch_model name=deepseek"}},
        ParseCase{"询问大模型“你是谁？”", {"ask question=你是谁？"}},
        ParseCase{
            "上传文件“发票.png”，询问大模型“将图片中的文字提取出来，并按照原格式输出”",
            {"upload path=发票.png", "ask question=将图片中的文字提取出来，并按照原格式输出"}},
        ParseCase{"生成语音,语音内容为“您好！欢迎使用Tovak助手”",
                  {"speech text=您好！欢迎使用Tovak助手"}},
        ParseCase{"生成语音“直接写”", {"speech text=直接写"}},
        ParseCase{"生成图片，图片内容为“清晨，一个身披蓑衣的人”",
                  {"image prompt=清晨，一个身披蓑衣的人"}},
        ParseCase{"修改图片“https://pic.example/a.jpg”，修改要求“改为看着湖边”",
                  {"edit_image picture1=https://pic.example/a.jpg request=改为看着湖边"}},
        ParseCase{"合并图片“https://p/1.png”和“https://p/2.png”，合并要求“穿上图2的裙子”",
                  {"merge_images picture1=https://p/1.png picture2=https://p/2.png "
                   "request=穿上图2的裙子"}},
        ParseCase{"查看机器人", {"robots"}},
        ParseCase{"将“欢迎使用Tovak助手”发送给微信机器人",
                  {"send_to_robot robot=微信机器人 text=欢迎使用Tovak助手"}},
        ParseCase{"将“桌面/123.png”发送给微信机器人",
                  {"send_to_robot file=桌面/123.png robot=微信机器人"}}));

// In the fenced form the space ends the robot's name and the rest is its address, including a
// comma. Values that are to come from an earlier step are left out of the arguments instead of
// being set to an empty string, so a bare 生成语音 is described as just "speech".
INSTANTIATE_TEST_SUITE_P(
    FormsAndChains, ExternalServicesParse,
    ::testing::Values(
        // The popup's hidden turn: the typed value between two fences, commas and all.
        ParseCase{"添加机器人```微信机器人 https://hook.example/send?key=a,b```",
                  {"add_robot name=微信机器人 webhook=https://hook.example/send?key=a,b"}},
        ParseCase{"添加机器人“钉钉”“http://127.0.0.1:9/x”",
                  {"add_robot name=钉钉 webhook=http://127.0.0.1:9/x"}},
        ParseCase{"删除机器人“微信机器人”", {"delete_robot name=微信机器人"}},
        ParseCase{"将\"~/a.txt\"发送给“钉钉”", {"send_to_robot file=~/a.txt robot=钉钉"}},
        // A step's result goes on: the answer is read aloud, the picture is sent.
        ParseCase{"询问大模型“写一句问候”，生成语音，发送给微信机器人",
                  {"ask question=写一句问候", "speech", "send_to_robot robot=微信机器人"}},
        ParseCase{"生成图片“猫”，修改图片，修改要求“改成黑猫”",
                  {"image prompt=猫", "edit_image request=改成黑猫"}},
        ParseCase{"搜索名称包含“1.txt”的文件，发送给微信机器人",
                  {"search", "send_to_robot robot=微信机器人"}}));

// Quotes holding only spaces count as no question. A bare 生成语音 is not listed because it parses and
// is refused when it runs, if no text has come from an earlier step; adding 语音内容为 without a value
// is already refused here. The last case shows that a readable first step does not rescue an
// unknown second one.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ExternalServicesParse,
    ::testing::Values(ParseCase{"询问大模型", {}, "请把问题写在引号中"},
                      ParseCase{"询问大模型“  ”", {}, "请把问题写在引号中"},
                      ParseCase{"切换大模型", {}, "请把服务商名称写在引号中"},
                      ParseCase{"上传文件", {}, "请把文件路径写在引号中"},
                      ParseCase{"生成语音，语音内容为", {}, "请把内容写在引号中"},
                      ParseCase{"合并图片“https://p/1.png”", {}, "请写出两张图片"},
                      ParseCase{"添加机器人```只有名字```", {}, "请写出机器人名称和 Webhook 地址"},
                      ParseCase{"添加机器人```a“b https://h/x```", {}, "不能有引号"},
                      ParseCase{"添加机器人“微信”“ftp://h/x”", {}, "http:// 或 https://"},
                      ParseCase{"将“”发送给微信机器人", {}, "请把要发送的文字或文件路径写在引号中"},
                      ParseCase{"将“你好”发送给", {}, "请写出机器人名称"},
                      ParseCase{"查看机器人，飞到月球", {}, "无法理解第2步"}));

TEST(ExternalServicesEffects, FilesAndEarlierResultsSentToRobotsAskFirstNamingWhatGoes) {
    CommandRegistry registry;
    registry.add(make_external_services_family());
    TempDir dir;
    auto db = testing_support::user_data_db();
    const desktop::UserFolders folders{dir.path(), dir.path() / ".config"};
    // Parses the input and returns the effects the user would be asked about, without running
    // anything.
    auto effects = [&](std::string_view input) {
        auto steps = registry.parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input;
        // A new state for each call, so no trust can carry over from an earlier input.
        TrustState trust;
        return review_steps(registry, **steps, {Author::User, true, {folders, *db}}, trust).effects;
    };
    // The folder word 桌面 is resolved to Desktop under the given home, so the question names the
    // full path. The test creates no such file: the effect comes from the path alone.
    EXPECT_EQ(effects("将“桌面/123.png”发送给微信机器人"),
              std::vector<std::string>{"把文件“" + (dir.path() / "Desktop/123.png").string() +
                                       "”发送到“机器人“微信机器人””"});
    // The result does not exist yet at review time, so the effect names the step that will produce
    // it, by number and by its text.
    EXPECT_EQ(
        effects("生成图片“猫”，发送给钉钉"),
        std::vector<std::string>{"把第1步“生成图片“猫””得到的文件或文字发送到“机器人“钉钉””"});
    // Text typed into the command itself is already visible to the user and gives no effect. The
    // same holds for uploads put to the model and for adding or deleting robots.
    EXPECT_TRUE(effects("将“欢迎使用Tovak助手”发送给微信机器人").empty());
    EXPECT_TRUE(effects("上传文件“桌面/1.png”，询问大模型“这是什么”，生成语音").empty());
    EXPECT_TRUE(effects("添加机器人“a”“https://h/x”，删除机器人“a”").empty());
}

// A robot's webhook on a free port: records what arrives and answers as told.
class WebhookServer {
  public:
    struct Received {
        std::string content_type;
        std::string body;
        std::string target;  // path and query
        httplib::MultipartFormDataMap files;
    };

    WebhookServer() {
        // Runs on the server's threads while the test reads and changes the same fields, hence the
        // lock below.
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
            std::string target = req.path;
            // Rebuilds the query from the key parameter alone, which is the one url() writes.
            if (!req.params.empty()) target += "?key=" + req.get_param_value("key");
            std::lock_guard lock(mutex_);
            // The request is recorded before the answer goes out, so a test that has its reply
            // back also finds the request in received().
            received_.push_back(
                {req.get_header_value("Content-Type"), req.body, target, req.files});
            res.status = status_;
            res.set_content(answer_, "application/json");
        });
        // Binding comes first so that the port is known before the thread starts;
        // listen_after_bind then blocks that thread until stop().
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();  // so that stop() is not lost
    }
    ~WebhookServer() {
        // The order matters: join() would wait forever on a server that was not stopped, and
        // destroying a thread that is still joinable ends the process.
        server_.stop();
        thread_.join();
    }
    // The token distinguishes robots that share this one server: it comes back in the target of
    // each recorded request.
    std::string url(std::string_view token) const {
        return "http://127.0.0.1:" + std::to_string(port_) +
               "/cgi-bin/webhook/send?key=" + std::string(token);
    }
    // Holds for all later requests until it is called again.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        answer_ = std::move(body);
    }
    // Returns a copy made under the lock, so the caller can go through it while the server keeps
    // running.
    std::vector<Received> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    int status_ = 200;
    // An errcode of 0 is what the family takes as success, so sends succeed unless a test calls
    // answer().
    std::string answer_ = R"({"errcode":0,"errmsg":"ok"})";
    std::vector<Received> received_;
};

// The family with the real provider client, against a scripted provider, in a temporary home.
class ExternalServicesRun : public ::testing::Test {
  protected:
    ExternalServicesRun()
        : db_(testing_support::user_data_db()),
          settings_(*db_),
          store_(*db_, settings_),
          client_(store_),
          services_{*db_, client_, store_, tmp_.path() / "data",
                    ports::UserPlaces::at_home(home())} {
        // The tables are prepared in this order before configure() stores a provider through them.
        EXPECT_TRUE(settings_.init().has_value());
        EXPECT_TRUE(store_.init().has_value());
        ExternalServicesLimits limits;
        // Limits of a few KB let small test files exceed them. The picture limit is below the
        // upload limit, so one file can pass as an upload and still be refused as a picture.
        limits.max_upload_bytes = 4096;
        limits.max_picture_bytes = 2048;
        limits.max_text_file_bytes = 1024;
        limits.max_robot_file_bytes = 4096;
        registry_.add(make_external_services_family(limits));
        configure({});
    }

    fs::path home() const { return tmp_.path() / "home"; }

    // The provider form as the settings page saves it; `changes` replace the defaults.
    void configure(const nlohmann::json& changes) {
        nlohmann::json form = {{"baseurl", provider_.base_url()},
                               {"apikey", "sk-test-key-123456"},
                               {"textmodel", "plain"},
                               {"imginfomodel", "plain"},
                               {"textthink", "1"},
                               {"imginfothink", "1"},
                               {"voicemodel", "tts-1"},
                               {"voicetype", "Serena"},
                               {"imagemodel", "painter"}};
        // configure({}) passes a JSON null rather than an empty object, and update() throws on
        // anything but an object.
        if (changes.is_object()) form.update(changes);
        const auto applied = store_.apply(form.dump());
        // A failed ASSERT leaves only this function; the test that called it goes on.
        ASSERT_FALSE(applied.reply["apis"].empty()) << applied.reply.dump();
    }

    // Takes the same path as a chat message: parse the chain, run its steps with the fixture's
    // services, return the shown reply. Input that does not parse is recorded as a failure and
    // gives whatever was shown so far, which is nothing.
    std::string run(std::string_view input) {
        testing_support::FakeWriter out;
        CommandContext ctx{services_, out, std::chrono::system_clock::now(), home() / ".config"};
        auto steps = registry_.parse_chain(input);
        EXPECT_TRUE(steps && *steps) << input;
        if (steps && *steps) run_steps(registry_, **steps, ctx);
        return out.shown();
    }

    // The local file an image or audio link of the reply points at.
    static fs::path image_file(const std::string& reply) {
        // Looks for the first "](" after "![" and takes what lies before the next ")". In
        // "![x](/a%20b.png)" these are at 3 and 15, so the ten characters from 5 on are decoded to
        // "/a b.png". Without an image the inner search gives npos, the outer one then fails too,
        // and the path is empty.
        const auto start = reply.find("](", reply.find("!["));
        if (start == std::string::npos) return {};
        const auto end = reply.find(')', start);
        return percent_decode(reply.substr(start + 2, end - start - 2));
    }
    static fs::path audio_file(const std::string& reply) {
        const auto links = link_payloads(reply, "audio");
        // Several audio links count as a failure as well, since one speech step should give one
        // player.
        if (links.size() != 1) return {};
        // The payload is the path followed by a quoted title; the cut is made before the space and
        // the quote.
        return links[0].substr(0, links[0].find(" '"));
    }

    // Keeps the recorded order, so back() is the latest request to that path and earlier indexes
    // stay valid as more arrive.
    std::vector<nlohmann::json> requests_to(std::string_view path) const {
        std::vector<nlohmann::json> out;
        for (const auto& request : provider_.requests()) {
            if (request.value("__path", "") == path) out.push_back(request);
        }
        return out;
    }

    // Members are constructed in the order declared here, and the order carries meaning: services_
    // takes its paths from tmp_, store_ needs db_ and settings_, and client_ needs store_.
    // Destruction runs backwards, so the temporary home goes last.
    TempDir tmp_;
    testing::ScriptedProvider provider_;
    std::unique_ptr<storage::Database> db_;
    storage::Settings settings_;
    providers::ProviderStore store_;
    providers::OpenAiClient client_;
    ports::AgentServices services_;
    CommandRegistry registry_;
};

TEST_F(ExternalServicesRun, SpeechUsesTheVoiceModelAndChosenVoiceAndIsSavedAsAPlayer) {
    const std::string reply = run("生成语音,语音内容为“您好！欢迎使用Tovak助手”");
    const auto sent = requests_to("/v1/audio/speech");
    ASSERT_EQ(sent.size(), 1u) << reply;
    EXPECT_EQ(sent[0]["model"], "tts-1");
    EXPECT_EQ(sent[0]["voice"], "Serena");
    EXPECT_EQ(sent[0]["input"], "您好！欢迎使用Tovak助手");
    EXPECT_EQ(sent[0]["__authorization"], "Bearer sk-test-key-123456");

    const fs::path saved = audio_file(reply);
    EXPECT_EQ(saved.parent_path(), home() / "Tovak") << reply;
    EXPECT_EQ(saved.extension(), ".mp3");
    // The file holds exactly the provider's bytes, so nothing was converted on the way.
    EXPECT_EQ(testing::read_file(saved), testing::scripted_speech());
    EXPECT_NE(reply.find(" '音色 Serena')"), std::string::npos) << reply;
    // The key belongs in the request header checked above and must not show up in the chat.
    EXPECT_EQ(reply.find("sk-test-key"), std::string::npos);

    // Without a chosen voice (a provider whose voice was never picked) the first one the
    // settings page shows is used; a second file made in the same second keeps the first.
    ASSERT_FALSE(store_.apply(R"({"name":"没选音色"})").reply["apis"].empty());
    // An empty voice in the form counts as none chosen, and the request then names Cherry.
    configure({{"voicetype", ""}});
    const std::string again = run("生成语音“第二段”");
    EXPECT_EQ(requests_to("/v1/audio/speech").back()["voice"], "Cherry");
    EXPECT_NE(audio_file(again), saved);
    EXPECT_TRUE(fs::exists(saved));
}

TEST_F(ExternalServicesRun, GeneratedPicturesAreSavedAndShownFromBase64OrAddress) {
    const std::string reply = run("生成图片，图片内容为“清晨，一个身披蓑衣的人在江上钓鱼”");
    const auto sent = requests_to("/v1/images/generations");
    ASSERT_EQ(sent.size(), 1u) << reply;
    EXPECT_EQ(sent[0]["model"], "painter");
    EXPECT_EQ(sent[0]["prompt"], "清晨，一个身披蓑衣的人在江上钓鱼");
    const fs::path saved = image_file(reply);
    EXPECT_EQ(saved.parent_path(), home() / "Tovak") << reply;
    EXPECT_EQ(saved.extension(), ".png");
    EXPECT_EQ(testing::read_file(saved), testing::scripted_picture());

    // With this model the picture is answered as an address instead of base64, so the family has
    // to download it; the saved bytes must be the same either way.
    configure({{"imagemodel", "url-painter"}});
    const std::string by_address = run("生成图片“猫”");
    EXPECT_EQ(testing::read_file(image_file(by_address)), testing::scripted_picture())
        << by_address;
}

TEST_F(ExternalServicesRun, EditsSendDownloadedAndLocalPicturesAsMultipart) {
    // The suffixes make the two pictures distinguishable while their first bytes still identify
    // them as PNG.
    const std::string girl = testing::scripted_picture() + "girl";
    const std::string dress = testing::scripted_picture() + "dress";
    provider_.serve_file("girl.png", girl, "image/png");
    write_file(home() / "Desktop" / "dress.png", dress);

    const std::string edited =
        run("修改图片“" + provider_.file_url("girl.png") + "”，修改要求“将图中的女生改为看着湖边”");
    auto sent = requests_to("/v1/images/edits");
    ASSERT_EQ(sent.size(), 1u) << edited;
    EXPECT_EQ(sent[0]["model"], "painter");
    EXPECT_EQ(sent[0]["prompt"], "将图中的女生改为看着湖边");
    ASSERT_EQ(sent[0]["images"].size(), 1u);
    // One picture is sent in the field "image"; the merge below sends two, both under "image[]".
    EXPECT_EQ(sent[0]["images"][0]["field"], "image");
    EXPECT_EQ(sent[0]["images"][0]["content_type"], "image/png");
    EXPECT_EQ(sent[0]["images"][0]["bytes"], girl);
    EXPECT_EQ(testing::read_file(image_file(edited)), testing::scripted_picture()) << edited;

    const std::string merged = run("合并图片“" + provider_.file_url("girl.png") +
                                   "”和“桌面/dress.png”，合并要求“穿上图2的黑色裙子”");
    // The list is read again because requests_to returns a copy. It grows with each run, so the
    // merge is at index 1 and the chained edit further down at index 2.
    sent = requests_to("/v1/images/edits");
    ASSERT_EQ(sent.size(), 2u) << merged;
    EXPECT_EQ(sent[1]["prompt"], "穿上图2的黑色裙子");
    ASSERT_EQ(sent[1]["images"].size(), 2u);
    EXPECT_EQ(sent[1]["images"][0]["field"], "image[]");
    // The order of the parts follows the order in the sentence, which requests such as “图2” depend
    // on.
    EXPECT_EQ(sent[1]["images"][0]["bytes"], girl);
    EXPECT_EQ(sent[1]["images"][1]["bytes"], dress);

    // A chain edits the picture its first step drew.
    run("生成图片“猫”，修改图片，修改要求“改成黑猫”");
    sent = requests_to("/v1/images/edits");
    ASSERT_EQ(sent.size(), 3u);
    // The edit named no picture, so the bytes sent must be those the first step received.
    EXPECT_EQ(sent[2]["images"][0]["bytes"], testing::scripted_picture());
}

TEST_F(ExternalServicesRun, UploadedPicturesGoToThePictureModelAndTextFilesWithTheQuestion) {
    // Two different models, so the request shows which of them was chosen.
    configure({{"imginfomodel", "plain"}, {"textmodel", "reason"}});
    write_file(home() / "Desktop" / "发票.png", testing::scripted_picture());
    const std::string reply =
        run("上传文件“桌面/发票.png”，询问大模型“将图片中的文字提取出来，并按照原格式输出”");
    EXPECT_NE(reply.find("已选择文件“发票.png”"), std::string::npos) << reply;
    EXPECT_TRUE(reply.ends_with("你好，世界")) << reply;
    const auto asked = provider_.last_request();
    EXPECT_EQ(asked["model"], "plain");
    // With a picture the content is an array of a text part and an image part; for a text file it
    // is one plain string.
    const auto& content = asked["messages"][0]["content"];
    ASSERT_TRUE(content.is_array()) << asked.dump();
    EXPECT_EQ(content[0], (nlohmann::json{{"type", "text"},
                                          {"text", "将图片中的文字提取出来，并按照原格式输出"}}));
    EXPECT_EQ(content[1]["type"], "image_url");
    EXPECT_EQ(content[1]["image_url"]["url"],
              "data:image/png;base64," + util::base64_encode(testing::scripted_picture()));

    write_file(home() / "Documents" / "notes.txt", "第一行\n第二行");
    run("上传文件“文档/notes.txt”，询问大模型“总结一下”");
    const auto text_question = provider_.last_request();
    EXPECT_EQ(text_question["model"], "reason");
    // The conversion to a string throws if the content is an array, so it also checks the form of
    // the message.
    const std::string sent = text_question["messages"][0]["content"];
    EXPECT_NE(sent.find("第一行\n第二行"), std::string::npos) << sent;
    // The file's text comes first and the question last.
    EXPECT_TRUE(sent.ends_with("总结一下")) << sent;
}

TEST_F(ExternalServicesRun, NoFileTheReadRuleRefusesReachesTheModel) {
    write_file(home() / ".ssh" / "id_rsa", "PRIVATE-KEY-TEXT");
    write_file(home() / ".local" / "share" / "com.tovak.mate" / "mk", "PRIVATE-KEY-TEXT");
    write_file(home() / ".cache" / "shot.png", testing::scripted_picture() + "PRIVATE");
    // Lies beside the home folder, not in it, so the link below leads out of the home.
    write_file(tmp_.path() / "outside" / "x.txt", "PRIVATE-KEY-TEXT");
    fs::create_directories(home() / "Desktop");
    // The links have visible names on the desktop but lead to hidden or outside files. Judging the
    // typed path alone would let them through; the refusals show that the resolved target decides.
    fs::create_symlink(home() / ".ssh" / "id_rsa", home() / "Desktop" / "notes.txt");
    fs::create_symlink(home() / ".cache" / "shot.png", home() / "Desktop" / "shot.png");
    fs::create_symlink(tmp_.path() / "outside", home() / "Desktop" / "out");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"上传文件“~/.local/share/com.tovak.mate/mk”，询问大模型“这是什么”",
         "不能读取隐藏的文件或目录"},
        {"上传文件“桌面/notes.txt”，询问大模型“总结一下”", "不能读取隐藏的文件或目录"},
        {"上传文件“桌面/out/x.txt”，询问大模型“总结一下”", "只能读取用户主目录中的文件"},
        {"修改图片“桌面/shot.png”，修改要求“变黑”", "不能读取隐藏的文件或目录"},
    };
    for (const auto& [input, refusal] : cases) {
        const std::string reply = run(input);
        EXPECT_NE(reply.find(refusal), std::string::npos) << input << ": " << reply;
    }
    // Covers all cases at once: no refused upload or edit led to a request of any kind.
    EXPECT_TRUE(provider_.requests().empty()) << provider_.last_request().dump();
}

struct FailureCase {
    std::string name;
    nlohmann::json settings;  // changes to the provider form
    std::string input;
    std::string error;  // part of the reply
};

// Adds the parameter to the existing fixture, so the cases reuse its provider, home folder and
// run().
class ExternalServicesFailure : public ExternalServicesRun,
                                public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ExternalServicesFailure, SaysWhatIsMissing) {
    const FailureCase& c = GetParam();
    // With 3000 extra bytes the file is over the 2048 allowed for a picture but under the 4096
    // allowed for an upload; huge.bin with 5000 is over both.
    write_file(home() / "Desktop" / "big.png",
               testing::scripted_picture() + std::string(3000, 'x'));
    write_file(home() / "Desktop" / "huge.bin", std::string(5000, 'x'));
    // The length is given because the bytes include zeros, which would end the string early. The
    // literal is split after \x7f because the E that follows is a hex digit and would be read as
    // part of the escape. That makes 1 + 3 + 3 = 7 bytes.
    write_file(home() / "Desktop" / "program.bin", std::string("\x7f"
                                                               "ELF\0\0\1",
                                                               7));
    write_file(home() / "Desktop" / "1.png", testing::scripted_picture());
    provider_.serve_file("page.html", "<html></html>", "text/html");
    // Cases without settings hold a JSON null, for which empty() is true, and keep the form saved
    // by the constructor.
    if (!c.settings.empty()) configure(c.settings);
    std::string input = c.input;
    // The provider's address is known only at run time, so the cases carry a marker of 7
    // characters that is replaced here.
    if (const auto at = input.find("$FILES/"); at != std::string::npos)
        input.replace(at, 7, provider_.file_url(""));
    const std::string reply = run(input);
    // A failing first step opens the reply with the mark; a later one follows the earlier results
    // after a blank line.
    EXPECT_TRUE(reply.starts_with("❌") || reply.find("\n\n❌") != std::string::npos) << reply;
    EXPECT_NE(reply.find(c.error), std::string::npos) << reply;
    EXPECT_FALSE(fs::exists(home() / "Tovak")) << "nothing may be saved on failure";
}

// All inputs here parse, since run() expects that; the errors arise while the steps run. The names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalServicesFailure,
    ::testing::Values(
        FailureCase{"MissingFile", {}, "上传文件“桌面/没有.png”", "文件“桌面/没有.png”不存在"},
        FailureCase{"FolderIsNoFile", {}, "上传文件“桌面”", "不是文件"},
        FailureCase{"UploadTooLarge", {}, "上传文件“桌面/huge.bin”", "超过了 4 KB 的上限"},
        FailureCase{"PictureTooLarge",
                    {},
                    "上传文件“桌面/big.png”，询问大模型“这是什么”",
                    "超过了 2 KB 的上限"},
        FailureCase{"NeitherPictureNorText",
                    {},
                    "上传文件“桌面/program.bin”，询问大模型“这是什么”",
                    "既不是图片"},
        FailureCase{"NoPictureModel",
                    {{"imginfomodel", ""}},
                    "上传文件“桌面/1.png”，询问大模型“这是什么”",
                    "没有设置“图片理解”模型"},
        FailureCase{
            "NoVoiceModel", {{"voicemodel", ""}}, "生成语音“你好”", "没有设置“语音生成”模型"},
        FailureCase{"NoImageModel", {{"imagemodel", ""}}, "生成图片“猫”", "没有设置“图片生成”模型"},
        FailureCase{"NoImageModelForEdits",
                    {{"imagemodel", ""}},
                    "修改图片“桌面/1.png”，修改要求“变黑”",
                    "没有设置“图片生成”模型"},
        FailureCase{"ProviderWithoutEdits",
                    {{"imagemodel", "no-edits"}},
                    "修改图片“桌面/1.png”，修改要求“变黑”",
                    "不提供图片修改接口（/images/edits 返回 404）"},
        FailureCase{"PictureAddressNotFound",
                    {},
                    "修改图片“$FILES/gone.png”，修改要求“变黑”",
                    "失败：返回错误 404"},
        FailureCase{
            "AddressIsNoPicture", {}, "修改图片“$FILES/page.html”，修改要求“变黑”", "不是图片"},
        FailureCase{"EditWithoutRequest", {}, "修改图片“桌面/1.png”", "请写出修改要求"},
        FailureCase{"SpeechWithoutText", {}, "生成语音", "请写出内容"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExternalServicesRun, ProviderFailuresNameTheProviderButNotTheKey) {
    // Nothing is expected to listen on port 1, so the connection itself fails and no HTTP status
    // comes back.
    configure({{"baseurl", "http://127.0.0.1:1/v1"}});
    const std::string reply = run("生成语音“你好”");
    EXPECT_NE(reply.find("无法连接"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("sk-test-key"), std::string::npos) << reply;
}

class RobotsRun : public ExternalServicesRun {
  protected:
    // The hidden turn the list's popup form sends for the typed value.
    std::string add_turn(const std::string& typed) {
        const auto popups = link_payloads(run("查看机器人"), "popup");
        EXPECT_FALSE(popups.empty());
        // EXPECT does not stop the function, and back() on an empty vector is undefined.
        if (popups.empty()) return {};
        const auto form = nlohmann::json::parse(popups.back());
        EXPECT_EQ(form[1], "single");
        return form[3].get<std::string>() + typed + form[4].get<std::string>();
    }

    WebhookServer webhook_;
};

TEST_F(RobotsRun, AddedThroughThePopupListedWithoutTokenAndDeletedThroughTheConfirm) {
    const std::string added = run(add_turn("微信机器人 " + webhook_.url("SECRET-TOKEN")));
    EXPECT_NE(added.find("已添加机器人“微信机器人”"), std::string::npos) << added;
    // Adding a name that is already in use replaces its address. The list below therefore shows
    // one robot, with one delete popup beside the one for adding.
    EXPECT_TRUE(run(add_turn("微信机器人 " + webhook_.url("NEW-TOKEN"))).starts_with("✅已更新"));

    const std::string listed = run("查看机器人");
    EXPECT_NE(listed.find("**微信机器人**"), std::string::npos) << listed;
    // The host is shown so that robots can be told apart; the path and the token stay hidden.
    EXPECT_NE(listed.find("127.0.0.1"), std::string::npos);
    EXPECT_EQ(listed.find("TOKEN"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("webhook/send"), std::string::npos) << listed;

    const auto popups = link_payloads(listed, "popup");
    ASSERT_EQ(popups.size(), 2u) << listed;  // delete, add
    const auto confirm = nlohmann::json::parse(popups[0]);
    EXPECT_EQ(confirm[1], "confirm");
    // Field 3 holds the turn that confirming sends. Sending it twice must be harmless: the second
    // time the robot is gone and the reply says so.
    EXPECT_EQ(run(confirm[3].get<std::string>()), "已删除机器人“微信机器人”");
    EXPECT_EQ(run(confirm[3].get<std::string>()), "没有名为“微信机器人”的机器人");
    EXPECT_EQ(link_payloads(run("查看机器人"), "popup").size(), 1u);
}

TEST_F(RobotsRun, TextGoesAsJsonAndFilesAsMultipartWithTheirBytes) {
    run("添加机器人“微信机器人”“" + webhook_.url("T1") + "”");
    EXPECT_EQ(run("将“欢迎使用Tovak助手”发送给微信机器人"), "✅已将消息发送给机器人“微信机器人”");
    const std::string bytes = testing::scripted_picture() + "robot";
    write_file(home() / "Desktop" / "123.png", bytes);
    EXPECT_EQ(run("将“桌面/123.png”发送给微信机器人"),
              "✅已将文件“123.png”发送给机器人“微信机器人”");

    const auto received = webhook_.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].target, "/cgi-bin/webhook/send?key=T1");
    EXPECT_EQ(received[0].content_type, "application/json");
    // Compared as parsed JSON, so the order of keys and the spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(received[0].body),
              (nlohmann::json{{"msgtype", "text"}, {"text", {{"content", "欢迎使用Tovak助手"}}}}));
    // The boundary differs from request to request, so only the start of the header is compared.
    EXPECT_TRUE(received[1].content_type.starts_with("multipart/form-data; boundary="));
    ASSERT_EQ(received[1].files.count("file"), 1u);
    const auto& file = received[1].files.find("file")->second;
    EXPECT_EQ(file.filename, "123.png");
    EXPECT_EQ(file.content_type, "image/png");
    EXPECT_EQ(file.content, bytes);
    EXPECT_EQ(received[1].files.find("msgtype")->second.content, "file");

    // A chain sends what its previous step made; "微信机器人" also finds the robot "微信".
    run("添加机器人“微信”“" + webhook_.url("T2") + "”");
    // With the exact name gone, “微信机器人” falls back to the robot “微信”, which the token T2 in the
    // last request proves.
    run("删除机器人“微信机器人”");
    const std::string chained = run("生成图片“猫”，发送给微信机器人");
    // The reply escapes the hyphen of the generated file name for Markdown, so a backslash stands
    // before it.
    EXPECT_NE(chained.find("✅已将文件“image\\-"), std::string::npos) << chained;
    const auto after = webhook_.received();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2].target, "/cgi-bin/webhook/send?key=T2");
    EXPECT_EQ(after[2].files.find("file")->second.content, testing::scripted_picture());
}

TEST_F(RobotsRun, AHeldSendGoesOnlyToTheAddressItsConfirmationNamed) {
    run("添加机器人“同事”“" + webhook_.url("SHOWN") + "”");
    auto held = registry_.parse_chain("将“桌面/a.txt”发送给同事");
    ASSERT_TRUE(held && *held);
    const desktop::UserFolders folders{home(), home() / ".config"};
    // Ties the parsed steps to the address the robot has now. It has to happen before the address
    // is changed below, as it would when the user is shown the confirmation.
    pin_steps(registry_, **held, {folders, *db_});
    write_file(home() / "Desktop" / "a.txt", "a");

    run("添加机器人“同事”“" + webhook_.url("SWAPPED") + "”");
    testing_support::FakeWriter out;
    CommandContext ctx{services_, out, std::chrono::system_clock::now(), home() / ".config"};
    EXPECT_FALSE(run_steps(registry_, **held, ctx));
    EXPECT_NE(out.text_.find("的地址在确认之后改变了，没有发送"), std::string::npos) << out.text_;
    // Neither address received anything: the changed one is not used, and the old one is not used
    // in its place.
    EXPECT_TRUE(webhook_.received().empty());

    // With the first address back, the same held steps run, so the refusal neither altered them
    // nor used them up.
    run("添加机器人“同事”“" + webhook_.url("SHOWN") + "”");
    testing_support::FakeWriter again;
    CommandContext back{services_, again, std::chrono::system_clock::now(), home() / ".config"};
    EXPECT_TRUE(run_steps(registry_, **held, back)) << again.text_;
    ASSERT_EQ(webhook_.received().size(), 1u);
    EXPECT_EQ(webhook_.received()[0].target, "/cgi-bin/webhook/send?key=SHOWN");
}

TEST_F(RobotsRun, RefusalsAndUnknownRobotsAreExplainedWithoutTheToken) {
    run("添加机器人“群”“" + webhook_.url("SECRET") + "”");
    // This robot answers 200 even when it refuses, so success has to be read from errcode and not
    // from the status alone.
    webhook_.answer(200, R"({"errcode":93000,"errmsg":"invalid webhook url"})");
    std::string reply = run("将“你好”发送给群");
    EXPECT_NE(reply.find("93000"), std::string::npos) << reply;
    EXPECT_NE(reply.find("invalid webhook url"), std::string::npos) << reply;

    webhook_.answer(500, "{}");
    reply = run("将“你好”发送给群");
    EXPECT_NE(reply.find("返回错误 500"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("SECRET"), std::string::npos) << reply;

    reply = run("将“你好”发送给不存在");
    EXPECT_NE(reply.find("没有名为“不存在”的机器人"), std::string::npos) << reply;
    // The reply offers a link that sends 查看机器人, so the user can look up the right name.
    EXPECT_EQ(link_payloads(reply, "submit"), std::vector<std::string>{"查看机器人"});

    // Files go only where the read rule allows, also through a visible link.
    write_file(home() / ".ssh" / "id_rsa", "PRIVATE-KEY-TEXT");
    fs::create_directories(home() / "Desktop");
    fs::create_symlink(home() / ".ssh" / "id_rsa", home() / "Desktop" / "id.txt");
    // One path is visible and leads to the hidden file through the link, the other names it
    // directly; both get the same refusal.
    for (const std::string file : {"桌面/id.txt", "~/.ssh/id_rsa"}) {
        reply = run("将“" + file + "”发送给群");
        EXPECT_NE(reply.find("不能读取隐藏的文件或目录"), std::string::npos) << reply;
    }

    reply = run("将“桌面/没有.png”发送给群");
    EXPECT_NE(reply.find("文件“桌面/没有.png”不存在"), std::string::npos) << reply;
    // The two are the messages answered with 93000 and 500. The unknown robot, the hidden files
    // and the absent one added none.
    EXPECT_EQ(webhook_.received().size(), 2u) << "a missing file sends nothing";
}

TEST(MediaSniffing, Base64RoundTripsAndFirstBytesNameTheType) {
    // Lengths 0 to 4 cover each padding case: 1 byte needs two "=", 2 bytes need one and 3 need
    // none. The last value contains a zero byte, so its length is given.
    for (std::string bytes : {std::string(), std::string("a"), std::string("ab"),
                              std::string("abc"), std::string("\xff\x00\x10\x80", 4)}) {
        EXPECT_EQ(util::base64_decode(util::base64_encode(bytes)), bytes);
    }
    // Line breaks inside the text are skipped, but a character after the padding, a lone character
    // (6 bits, less than one byte) and one outside the alphabet are refused.
    EXPECT_EQ(util::base64_decode("aGVs\nbG8="), "hello");
    EXPECT_FALSE(util::base64_decode("aGVsbG8=x").has_value());
    EXPECT_FALSE(util::base64_decode("a").has_value());
    EXPECT_FALSE(util::base64_decode("a*b").has_value());

    EXPECT_EQ(providers::sniff_media(testing::scripted_picture()).value().extension, "png");
    EXPECT_EQ(providers::sniff_media("\xFF\xD8\xFF\xE0").value().extension, "jpg");
    EXPECT_EQ(providers::sniff_media(testing::scripted_speech()).value().extension, "mp3");
    EXPECT_EQ(providers::sniff_media("\xFF\xFB\x90\x00").value().extension, "mp3");
    // MP3 frames and ADTS AAC begin with nearly the same sync bits; the two layer bits of the
    // second byte tell them apart. 0xFB is 1111 1011 with layer bits 01, which is MP3; 0xF1 is
    // 1111 0001 with 00, which is AAC.
    EXPECT_EQ(providers::sniff_media("\xFF\xF1\x50\x80").value().extension, "aac");
    // The four size bytes are zero, so the length is given: 4 + 4 + 8 = 16. RIFF is a container
    // for several formats, and WAVE at byte 8 names this one.
    EXPECT_EQ(providers::sniff_media(std::string("RIFF\0\0\0\0WAVEfmt ", 16)).value().extension,
              "wav");
    EXPECT_FALSE(providers::sniff_media("plain text").has_value());
}

}  // namespace
}  // namespace tovak::commands
