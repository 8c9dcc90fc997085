/*
 * Turns a typed sentence into a file search and hands its hits to the next step of a chain.
 * Parsing and continuing only check that the wording can be read and throw the criteria away; the
 * run step reads them again from the step's source text. The hits go both into a formatted reply
 * and into the shared chain state, where a later step can pick them up.
 */
#include "commands/families/file_search_family.h"

#include <atomic>

#include "util/text.h"

namespace tovak::commands {

namespace {

// A condition chained after a search: the palette's second texts all start with one of these.
bool continues_search(std::string_view text) {
    return util::starts_with(text, "文件") || util::starts_with(text, "目录") ||
           util::starts_with(text, "创建时间");
}

class FileSearchFamily final : public CommandFamily {
  public:
    explicit FileSearchFamily(FileSearchLimits limits) : limits_(limits) {}

    std::string_view name() const override { return "文件搜索"; }

    std::string help() const override {
        using util::action_link;
        return "- " + action_link("🐬搜索名称", "input", "搜索名称包含“1.txt”的文件") +
               action_link("🐌搜索内容", "input", "搜索内容包含“xxx”的文件") +
               action_link("🐼搜索路径", "input", "搜索“桌面”目录下的文件") +
               action_link("🐜搜索小文件", "input", "搜索小于10KB的文件") +
               action_link("🐘搜索大文件", "input", "搜索大于100MB的文件") +
               action_link("🦊搜索后缀", "input", "搜索后缀为“.txt”的文件") +
               action_link("🦉搜索时间", "input", "搜索最近1小时创建的文件") +
               " 在主目录中搜索文件，条件可以用“，”连接，例如：搜索后缀为“."
               "txt”的文件，文件小于10KB\n";
    }

    ParsedStep parse(std::string_view text) const override {
        // An empty result means the text is not a file search at all; an error means it is one,
        // but a condition in it could not be read.
        if (!starts_file_search(text)) return std::nullopt;
        FileCriteria criteria;
        if (auto read = read_search_clause(criteria, std::string(text)); !read) {
            return tl::unexpected(util::escape_markdown(read.error()));
        }
        return Step{.family = {}, .op = "search", .args = {}, .source = {}};
    }

    // What was found on the user's disk: names, and contents when it searches inside files.
    StepFacts facts(const Step&, const FactContext&) const override {
        StepFacts facts;
        facts.reads_private = true;
        return facts;
    }

    Continuation continue_step(Step&, std::string_view text) const override {
        if (!continues_search(text)) return std::nullopt;
        FileCriteria criteria;
        if (auto read = read_search_clause(criteria, std::string(text)); !read) {
            return tl::unexpected(util::escape_markdown(read.error()));
        }
        // The step itself is not changed: the added condition counts only if it is part of
        // step.source when run parses that.
        return tl::expected<void, std::string>{};
    }

    tl::expected<StepResult, std::string> run(const Step& step, ChainState& state,
                                              CommandContext& ctx) override {
        // Two layers: the outer one is empty when the source is no file search, the inner one
        // holds the criteria or the reason they could not be read.
        auto criteria = parse_file_search(step.source);
        if (!criteria) return tl::unexpected(std::string("不是文件搜索"));
        if (!*criteria) return tl::unexpected(util::escape_markdown(criteria->error()));
        const FileSearchEnv env{ctx.services.places.home, ctx.config_home, ctx.now,
                                ctx.services.places.app_data};
        std::atomic<bool> stop{false};
        // The hook refers to the local flag, so it must be removed before this method returns;
        // that is why it is cleared before the result is even looked at.
        ctx.out.set_cancel_hook([&stop] { stop = true; });
        auto found = search_files(env, **criteria, limits_, &stop);
        ctx.out.set_cancel_hook({});
        if (!found) return tl::unexpected(util::escape_markdown(found.error()));
        // The paths found feed a following step (one per line).
        std::string paths;
        for (const auto& hit : found->hits) paths += hit.path.string() + "\n";
        state.output = paths;
        // Only a single hit is unambiguous enough to become the chain's file.
        if (found->hits.size() == 1) state.file = found->hits.front().path;
        return StepResult{format_file_search(**criteria, *found, env)};
    }

  private:
    FileSearchLimits limits_;
};

}  // namespace

std::unique_ptr<CommandFamily> make_file_search_family(FileSearchLimits limits) {
    return std::make_unique<FileSearchFamily>(limits);
}

}  // namespace tovak::commands
