/*
 * Turns Chinese phrases such as “每天早上8点” into a Schedule, works out its next run and puts it back
 * into words. parse_schedule() chooses a branch by the opening words and passes one Reader along,
 * so each step goes on where the last one stopped. Failures come back as finished messages instead
 * of exceptions. next_run_after() depends only on the Schedule and the given time, with no state
 * kept between calls. Times of day are in the local time zone, while at_ms counts milliseconds
 * from the clock's epoch.
 */
#include "scheduler/schedule.h"

#include <array>
#include <ctime>

namespace tovak::scheduler {

namespace {

// 43,200 minutes, the “30天” named in the refusal in read_repeating(); change both together.
constexpr int kMaxEveryMinutes = 60 * 24 * 30;
// How far ahead a one-time run may be; the clock's time points end in the year 2262, and a
// time past them would wrap round.
constexpr int kMaxYearsAhead = 100;
// Counts every year as 366 days, so the limit is 36,600 days.
constexpr std::chrono::minutes kMaxAhead = std::chrono::hours(24 * 366 * kMaxYearsAhead);

// Reads a schedule text left to right; every `eat` consumes a literal when it is next.
class Reader {
  public:
    explicit Reader(std::string text) : text_(std::move(text)) {}

    bool eat(std::string_view literal) {
        const std::size_t from = skip_blanks();
        // A failed match leaves the position alone, skipped blanks included, so callers can try
        // one literal after another.
        if (text_.compare(from, literal.size(), literal) != 0) return false;
        at_ = from + literal.size();
        return true;
    }
    template <std::size_t N>
    int eat_any(const std::array<std::string_view, N>& literals) {
        // The first match wins, so a literal that begins another must come after it: “晚上” stands
        // before “晚” in kPeriods.
        for (std::size_t i = 0; i < N; ++i) {
            if (eat(literals[i])) return static_cast<int>(i);
        }
        return -1;
    }
    bool done() const { return skip_blanks() >= text_.size(); }
    std::size_t position() const { return at_; }
    void rewind(std::size_t to) { at_ = to; }

    // Digits, or Chinese numerals up to 99 ("八", "十二", "二十三", "两").
    std::optional<int> number() {
        const std::size_t before = at_;
        at_ = skip_blanks();
        int value = 0;
        bool any = false;
        // The cap is tested before each digit, so value ends at 999999 at most and products such
        // as n * 60 still fit an int. Further digits stay unread.
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9' && value < 100000) {
            value = value * 10 + (text_[at_] - '0');
            ++at_;
            any = true;
        }
        if (any) return value;
        static constexpr std::array<std::string_view, 11> kDigits = {
            "零", "一", "二", "三", "四", "五", "六", "七", "八", "九", "两"};
        int tens = -1;
        int units = -1;
        // “两” sits at index 10 but means 2; the other indexes equal their digits.
        if (int d = eat_any(kDigits); d >= 0) units = d == 10 ? 2 : d;
        // In “二十三” the 2 is first taken as units, becomes the tens at “十”, and 3 is the new units:
        // 23. A leading “十” counts as one ten, so “十二” gives 12.
        if (eat("十")) {
            tens = units < 0 ? 1 : units;
            units = -1;
            if (int d = eat_any(kDigits); d >= 0) units = d == 10 ? 2 : d;
        }
        if (tens < 0 && units < 0) {
            // Gives back the skipped blanks too, so a failed read consumes nothing.
            at_ = before;
            return std::nullopt;
        }
        return (tens < 0 ? 0 : tens * 10) + (units < 0 ? 0 : units);
    }

  private:
    // Blanks separate words ("后天 20:30") but never mean anything themselves.
    std::size_t skip_blanks() const {
        std::size_t at = at_;
        while (at < text_.size() && text_[at] == ' ') ++at;
        return at;
    }

    std::string text_;
    std::size_t at_ = 0;
};

// On the 24-hour clock; read_time_of_day() checks the ranges before it returns one.
struct TimeOfDay {
    int hour;
    int minute;
};

// "早上8点", "下午3点半", "20:15", "九点十分", "晚上10点整".
tl::expected<std::optional<TimeOfDay>, std::string> read_time_of_day(Reader& r) {
    // The index is used below as a number: 5 is noon, 6 and up are afternoon or later, 9 and 10
    // are night. Reordering the list changes the hours.
    static constexpr std::array<std::string_view, 13> kPeriods = {
        "凌晨", "清晨", "早上", "早晨", "上午", "中午", "下午",
        "傍晚", "晚上", "夜里", "夜间", "今晚", "晚"};
    const int period = r.eat_any(kPeriods);
    const std::size_t start = r.position();
    auto hour = r.number();
    // With no period word, a missing hour is an empty result and not an error; the caller decides
    // whether a time was required.
    if (!hour) {
        if (period >= 0) return tl::unexpected(std::string("没有读到几点"));
        return std::optional<TimeOfDay>{};
    }
    int minute = 0;
    if (r.eat("点") || r.eat("时")) {
        if (r.eat("半")) {
            minute = 30;
        } else if (r.eat("整")) {
        } else if (auto m = r.number()) {
            minute = *m;
            r.eat("分");
        }
    } else if (r.eat(":") || r.eat("：")) {
        auto m = r.number();
        if (!m) return tl::unexpected(std::string("时间应写成“8:30”的样子"));
        minute = *m;
    } else {
        // A number without “点”, “时” or a colon is no time of day, so it is given back to the
        // caller.
        r.rewind(start);
        if (period >= 0) return tl::unexpected(std::string("没有读到几点"));
        return std::optional<TimeOfDay>{};
    }
    int h = *hour;
    // “夜里2点” stays 2, while “夜里11点” becomes 23 and “下午3点” becomes 15.
    const bool late_night = (period == 9 || period == 10) && h < 6;  // 夜里2点
    if (period >= 6 && h < 12 && !late_night) h += 12;               // 下午 and later
    // “中午11点” stays 11, because only hours below 6 are moved.
    if (period == 5 && h < 6) h += 12;                               // 中午1点
    if (h > 23 || minute > 59) return tl::unexpected(std::string("时间不对"));
    return std::optional<TimeOfDay>{TimeOfDay{h, minute}};
}

std::tm local_tm(TimePoint time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

// Local midnight-based day `day_offset` days after the day of `base`, at hour:minute.
TimePoint local_time_on(const std::tm& base, int day_offset, int hour, int minute) {
    std::tm tm = base;
    // The day may run past the end of the month; mktime carries it over, so 31 December plus 1
    // becomes 1 January.
    tm.tm_mday += day_offset;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 0;
    // Lets mktime decide whether daylight saving holds on the target day; the flag copied from
    // base could shift the hour.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string weekday_name(int weekday) {
    static constexpr std::array<std::string_view, 7> kNames = {"日", "一", "二", "三",
                                                               "四", "五", "六"};
    return std::string(kNames[static_cast<std::size_t>(weekday % 7)]);
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// Expects a bare reason, as read_time_of_day() returns it; an empty one leaves out the brackets.
std::string refuse(std::string_view why) {
    return "❌无法理解执行时间" + (why.empty() ? std::string() : "（" + std::string(why) + "）") +
           "。可以这样写：\n\n" + schedule_forms_help();
}

std::string normalise(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Three bytes in UTF-8: i moves by 2 here and by 1 in the loop. Reader skips only plain
        // blanks, hence the conversion.
        if (text.compare(i, 3, "\xE3\x80\x80") == 0) {  // ideographic space
            out.push_back(' ');
            i += 2;
        } else {
            out.push_back(text[i] == '\t' ? ' ' : text[i]);
        }
    }
    return out;
}

tl::expected<Schedule, std::string> read_repeating(Reader& r, TimePoint now) {
    // The caller has already eaten “每” or “每隔”.
    Schedule s;
    static constexpr std::array<std::string_view, 3> kWeek = {"周", "星期", "礼拜"};
    static constexpr std::array<std::string_view, 8> kDays = {"日", "一", "二", "三",
                                                              "四", "五", "六", "天"};
    if (r.eat("天") || r.eat("日")) {
        s.repeat = Repeat::Daily;
    } else if (r.eat("个工作日") || r.eat("工作日")) {
        s.repeat = Repeat::Weekdays;
    } else if (r.eat_any(kWeek) >= 0) {
        const int day = r.eat_any(kDays);
        if (day < 0) return tl::unexpected(refuse("没有读到星期几"));
        s.repeat = Repeat::Weekly;
        // “周日” and “周天” are both 0, matching tm_wday, with which next_run_after() compares it.
        s.weekday = day == 7 ? 0 : day;
    } else {
        // No number means one: “每小时” is 60 minutes.
        const int n = r.number().value_or(1);
        r.eat("个");
        int minutes = 0;
        // The longer word goes first; otherwise “钟” would be left over and parse_schedule() would
        // refuse the text.
        if (r.eat("分钟") || r.eat("分"))
            minutes = n;
        else if (r.eat("小时") || r.eat("钟头"))
            minutes = n * 60;
        else
            return tl::unexpected(refuse("没有读到间隔的单位"));
        if (n <= 0 || minutes > kMaxEveryMinutes)
            return tl::unexpected(refuse("间隔应在1分钟到30天之间"));
        s.repeat = Repeat::EveryMinutes;
        s.every_minutes = minutes;
        // The moment of parsing anchors the interval: next_run_after() counts whole periods from
        // it.
        s.at_ms = to_millis(now);
        return s;
    }
    auto time = read_time_of_day(r);
    if (!time) return tl::unexpected(refuse(time.error()));
    if (!*time) return tl::unexpected(refuse("请写明几点"));
    s.hour = (*time)->hour;
    s.minute = (*time)->minute;
    return s;
}

tl::expected<Schedule, std::string> read_once(Reader& r, TimePoint now) {
    const std::tm today = local_tm(now);
    Schedule s;
    s.repeat = Repeat::Once;

    // "30分钟后", "2小时以后", "3天后"
    const std::size_t start = r.position();
    // number() does not know “半”, so half an hour is matched as a whole phrase.
    if (r.eat("半小时后") || r.eat("半个小时后")) {
        s.at_ms = to_millis(now + std::chrono::minutes(30));
        return s;
    }
    if (auto n = r.number()) {
        r.eat("个");
        std::optional<std::chrono::minutes> unit;
        if (r.eat("分钟") || r.eat("分"))
            unit = std::chrono::minutes(1);
        else if (r.eat("小时") || r.eat("钟头"))
            unit = std::chrono::hours(1);
        else if (r.eat("天"))
            unit = std::chrono::hours(24);
        if (unit && (r.eat("后") || r.eat("以后") || r.eat("之后"))) {
            // n is limited before the multiplication, which keeps the product small enough to
            // compare.
            if (*n <= 0 || *n > 100000 || *unit * *n > kMaxAhead)
                return tl::unexpected(refuse("时间太远了"));
            // Counts elapsed time: “3天后” is exactly 72 hours from now, even across a daylight
            // saving change.
            s.at_ms = to_millis(now + *unit * *n);
            return s;
        }
        // Not a span after all: “12月20日” also starts with a number and is read afresh as a date.
        r.rewind(start);
    }

    // A day, then a time of day: "明天上午10点", "12月20日9:00", "2027-01-05 08:00".
    std::tm day = today;
    bool day_given = false;
    static constexpr std::array<std::string_view, 3> kRelative = {"今天", "明天", "后天"};
    if (int offset = r.eat_any(kRelative); offset >= 0) {
        // May pass the end of the month. local_time_on() carries it over, and the range check
        // below applies only to typed dates.
        day.tm_mday += offset;
        day_given = true;
    } else if (auto first = r.number()) {
        if (*first >= 1970 && (r.eat("-") || r.eat("年") || r.eat("/"))) {
            auto month = r.number();
            if (!month || !(r.eat("-") || r.eat("月") || r.eat("/")))
                return tl::unexpected(refuse("日期应写成“2027-01-05”的样子"));
            auto mday = r.number();
            if (!mday) return tl::unexpected(refuse("日期应写成“2027-01-05”的样子"));
            r.eat("日") || r.eat("号");
            // tm counts years from 1900 and months from 0, so “2027-01-05” is stored as 127, 0 and
            // 5.
            day.tm_year = *first - 1900;
            day.tm_mon = *month - 1;
            day.tm_mday = *mday;
            day_given = true;
        } else if (r.eat("月")) {
            auto mday = r.number();
            if (!mday || !(r.eat("日") || r.eat("号")))
                return tl::unexpected(refuse("日期应写成“12月20日”的样子"));
            // The year stays the current one, so a date already gone by is refused at the end and
            // not moved to next year.
            day.tm_mon = *first - 1;
            day.tm_mday = *mday;
            day_given = true;
        } else if (r.eat("日") || r.eat("号")) {
            day.tm_mday = *first;
            day_given = true;
        } else {
            // “20:15” gets here: its 20 is no date, so it is put back for read_time_of_day().
            r.rewind(start);
        }
        if (day_given &&
            (day.tm_mon < 0 || day.tm_mon > 11 || day.tm_mday < 1 || day.tm_mday > 31)) {
            return tl::unexpected(refuse("日期不对"));
        }
        // Tested before the conversion to a time point, which a far year could overflow.
        if (day.tm_year > today.tm_year + kMaxYearsAhead)
            return tl::unexpected(refuse("时间太远了"));
    }
    auto time = read_time_of_day(r);
    if (!time) return tl::unexpected(refuse(time.error()));
    // Without a day either, nothing was recognised, so the refusal gives no particular reason.
    if (!*time) return tl::unexpected(refuse(day_given ? "请写明几点" : ""));
    // The offset is 0 because day already includes it.
    TimePoint at = local_time_on(day, 0, (*time)->hour, (*time)->minute);
    // A bare time of day means its next occurrence.
    if (!day_given && at <= now) at = local_time_on(day, 1, (*time)->hour, (*time)->minute);
    // A day that was given is never moved forward, so a past moment is an error here.
    if (at <= now) return tl::unexpected("❌这个时间已经过去了：" + format_local_time(at));
    s.at_ms = to_millis(at);
    return s;
}

}  // namespace

std::int64_t to_millis(TimePoint time) {
    // Drops anything finer than a millisecond, so from_millis() may return a slightly different
    // time point.
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

TimePoint from_millis(std::int64_t ms) {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::milliseconds(ms)));
}

tl::expected<Schedule, std::string> parse_schedule(std::string_view text, TimePoint now) {
    Reader r(normalise(text));
    if (r.done()) return tl::unexpected(refuse("没有写执行时间"));
    tl::expected<Schedule, std::string> read;
    // “每隔” is tried first; after “每” alone the “隔” would be left in the way.
    if (r.eat("每隔") || r.eat("每")) {
        read = read_repeating(r, now);
    } else if (r.eat("工作日")) {
        auto time = read_time_of_day(r);
        if (!time) return tl::unexpected(refuse(time.error()));
        if (!*time) return tl::unexpected(refuse("请写明几点"));
        // Filled by position, so it depends on the order of the members in Schedule.
        read = Schedule{Repeat::Weekdays, 0, 0, (*time)->hour, (*time)->minute, 0};
    } else {
        read = read_once(r, now);
    }
    if (!read) return read;
    r.eat("的");
    // Leftover text is refused so that a half-understood phrase does not become a schedule.
    if (!r.done()) return tl::unexpected(refuse("时间后面还有看不懂的内容"));
    return read;
}

std::optional<TimePoint> next_run_after(const Schedule& schedule, TimePoint after) {
    switch (schedule.repeat) {
        case Repeat::Once: {
            const TimePoint at = from_millis(schedule.at_ms);
            // Strictly later, so asking again with the run's own time gives nothing and a one-time
            // run does not repeat.
            if (at > after) return at;
            return std::nullopt;
        }
        case Repeat::EveryMinutes: {
            const std::int64_t period = std::int64_t{schedule.every_minutes} * 60'000;
            if (period <= 0) return std::nullopt;
            const std::int64_t since = to_millis(after) - schedule.at_ms;
            // Picks the first slot strictly after the given time and skips missed ones. With a
            // 30-minute period, 45 minutes after the anchor gives k = 2, the slot at 60; exactly
            // 30 minutes also gives 2.
            const std::int64_t k = since < 0 ? 1 : since / period + 1;
            return from_millis(schedule.at_ms + k * period);
        }
        case Repeat::Daily:
        case Repeat::Weekdays:
        case Repeat::Weekly: {
            const std::tm base = local_tm(after);
            // Starts with the same day, whose time may be still to come. A weekly run whose time
            // has just passed is found at day 7.
            for (int day = 0; day <= 8; ++day) {
                const TimePoint candidate =
                    local_time_on(base, day, schedule.hour, schedule.minute);
                if (candidate <= after) continue;
                // Taken from the finished candidate, since base holds the weekday of the starting
                // day.
                const int weekday = local_tm(candidate).tm_wday;
                if (schedule.repeat == Repeat::Weekdays && (weekday == 0 || weekday == 6)) continue;
                if (schedule.repeat == Repeat::Weekly && weekday != schedule.weekday) continue;
                return candidate;
            }
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string describe_schedule(const Schedule& schedule) {
    const std::string clock = two_digits(schedule.hour) + ":" + two_digits(schedule.minute);
    switch (schedule.repeat) {
        case Repeat::Once:
            return "一次：" + format_local_time(from_millis(schedule.at_ms));
        case Repeat::EveryMinutes:
            // Whole hours are shown as hours: 120 gives “每2小时”, 90 gives “每90分钟”.
            if (schedule.every_minutes % 60 == 0)
                return "每" + std::to_string(schedule.every_minutes / 60) + "小时";
            return "每" + std::to_string(schedule.every_minutes) + "分钟";
        case Repeat::Daily:
            return "每天 " + clock;
        case Repeat::Weekdays:
            return "工作日 " + clock;
        case Repeat::Weekly:
            return "每周" + weekday_name(schedule.weekday) + " " + clock;
    }
    return {};
}

std::string format_local_time(TimePoint time) {
    const std::tm tm = local_tm(time);
    return std::to_string(tm.tm_year + 1900) + "-" + two_digits(tm.tm_mon + 1) + "-" +
           two_digits(tm.tm_mday) + " " + two_digits(tm.tm_hour) + ":" + two_digits(tm.tm_min) +
           "（周" + weekday_name(tm.tm_wday) + "）";
}

// refuse() appends this list to its messages, so each example has to stay readable by
// parse_schedule().
std::string schedule_forms_help() {
    return "- 一次：“30分钟后”“2小时后”“明天上午10点”“后天20:30”“12月20日9点”“2027-01-05 08:00”\n"
           "- 间隔：“每30分钟”“每2小时”\n"
           "- 每天：“每天早上8点”“每天21:30”\n"
           "- 工作日：“工作日上午9点”“每个工作日18:00”\n"
           "- 每周：“每周一上午9点”“每周五下午6点半”\n";
}

}  // namespace tovak::scheduler
