#include "knowledge/chunker.h"

#include <algorithm>

#include "util/text.h"

namespace tovak::knowledge {

namespace {

// A sentence (or a piece of a long one) of a text block, in characters of the document.
struct Piece {
    std::u32string text;
    std::size_t start = 0;
    std::size_t block = 0;
    std::u32string gap = {};  // the blanks before it in its block, kept when joined
};

bool ends_sentence(char32_t cp) {
    return cp == U'。' || cp == U'！' || cp == U'？' || cp == U'；' || cp == U'!' || cp == U'?' ||
           cp == U';' || cp == U'\n';
}

bool closes_quote(char32_t cp) {
    return cp == U'”' || cp == U'’' || cp == U'」' || cp == U'』' || cp == U'）' || cp == U')' ||
           cp == U'"' || cp == U'\'';
}

bool is_space(char32_t cp) {
    return cp == U' ' || cp == U'\t' || cp == U'\n' || cp == U'\u3000' || cp == U'\u00A0';
}

// The sentences of a block: each ends after its mark and any closing quotes; a full stop ends
// one only before a space or the end (so "3.5" and "e.g" stay whole).
std::vector<Piece> sentences(const std::u32string& text, std::size_t offset, std::size_t block) {
    std::vector<Piece> out;
    std::size_t begin = 0;
    std::size_t last_end = 0;
    auto emit = [&](std::size_t end) {
        std::size_t s = begin;
        std::size_t e = end;
        while (s < e && is_space(text[s])) ++s;
        while (e > s && is_space(text[e - 1])) --e;
        if (e > s) {
            std::u32string gap = out.empty() ? U"" : text.substr(last_end, s - last_end);
            out.push_back(Piece{text.substr(s, e - s), offset + s, block, std::move(gap)});
            last_end = e;
        }
        begin = end;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t cp = text[i];
        const bool stop =
            ends_sentence(cp) || (cp == U'.' && (i + 1 == text.size() || is_space(text[i + 1])));
        if (!stop) continue;
        std::size_t end = i + 1;
        while (end < text.size() && closes_quote(text[end])) ++end;
        emit(end);
        i = end - 1;
    }
    emit(text.size());
    return out;
}

// Sentences longer than a passage are cut, the pieces overlapping a little. A piece is never
// shorter than a passage's target, so two pieces never share a passage.
void add_cut(std::vector<Piece>& out, Piece piece, const ChunkLimits& limits) {
    const std::size_t size = std::max(limits.max_chars, limits.target_chars);
    if (piece.text.size() <= size) {
        out.push_back(std::move(piece));
        return;
    }
    const std::size_t step = size > limits.overlap_chars ? size - limits.overlap_chars : size;
    for (std::size_t at = 0; at < piece.text.size(); at += step) {
        out.push_back(Piece{piece.text.substr(at, size), piece.start + at, piece.block,
                            at == 0 ? piece.gap : U""});
        if (at + size >= piece.text.size()) break;
    }
}

class Builder {
  public:
    explicit Builder(const ChunkLimits& limits) : limits_(limits) {}

    void set_place(int page, const std::string& sheet, const std::string& headings) {
        if (page == page_ && sheet == sheet_ && headings == headings_) return;
        close(false);
        page_ = page;
        sheet_ = sheet;
        headings_ = headings;
    }

    void add(Piece piece) {
        if (!pieces_.empty() && size_ + piece.text.size() > limits_.target_chars) close(true);
        size_ += piece.text.size();
        pieces_.push_back(std::move(piece));
        fresh_ = true;
    }

    // Closes the passage; with `overlap`, its last sentences open the next one.
    void close(bool overlap) {
        if (pieces_.empty() || !fresh_) {
            pieces_.clear();
            size_ = 0;
            return;
        }
        Chunk chunk{{}, page_, sheet_, headings_, pieces_.front().start, 0};
        std::u32string text;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            if (i > 0) text += pieces_[i].block != pieces_[i - 1].block ? U"\n" : pieces_[i].gap;
            text += pieces_[i].text;
            chunk.end = std::max(chunk.end, pieces_[i].start + pieces_[i].text.size());
        }
        chunk.text = util::encode_utf8(std::vector<char32_t>(text.begin(), text.end()));
        chunks_.push_back(std::move(chunk));
        std::vector<Piece> kept;
        std::size_t kept_size = 0;
        while (overlap && !pieces_.empty() &&
               kept_size + pieces_.back().text.size() <= limits_.overlap_chars) {
            kept_size += pieces_.back().text.size();
            kept.insert(kept.begin(), std::move(pieces_.back()));
            pieces_.pop_back();
        }
        pieces_ = std::move(kept);
        size_ = kept_size;
        fresh_ = false;  // what was carried over is no passage of its own
    }

    std::vector<Chunk> done() && {
        close(false);
        return std::move(chunks_);
    }

  private:
    const ChunkLimits& limits_;
    std::vector<Piece> pieces_;
    std::size_t size_ = 0;
    bool fresh_ = false;
    int page_ = 0;
    std::string sheet_;
    std::string headings_;
    std::vector<Chunk> chunks_;
};

std::string heading_path(const std::vector<std::pair<int, std::string>>& stack) {
    std::string out;
    for (const auto& [level, text] : stack) {
        if (!out.empty()) out += " > ";
        out += text;
    }
    return out;
}

}  // namespace

std::vector<Chunk> chunk_document(const Document& document, const ChunkLimits& limits) {
    Builder builder(limits);
    std::vector<std::pair<int, std::string>> headings;
    std::size_t offset = 0;
    for (std::size_t b = 0; b < document.blocks.size(); ++b) {
        const Block& block = document.blocks[b];
        const std::vector<char32_t> cps = util::decode_utf8(block.text);
        const std::u32string text(cps.begin(), cps.end());
        if (block.kind == Block::Kind::Heading) {
            while (!headings.empty() && headings.back().first >= block.level) headings.pop_back();
            std::string one_line = block.text;
            std::replace(one_line.begin(), one_line.end(), '\n', ' ');
            headings.emplace_back(block.level, util::ellipsize(one_line, 80));
        } else {
            builder.set_place(block.page, block.sheet, heading_path(headings));
            std::vector<Piece> pieces;
            for (Piece& sentence : sentences(text, offset, b))
                add_cut(pieces, std::move(sentence), limits);
            for (Piece& piece : pieces) builder.add(std::move(piece));
        }
        offset += text.size() + 2;  // the blank line between blocks
    }
    return std::move(builder).done();
}

}  // namespace tovak::knowledge
