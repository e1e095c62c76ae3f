#pragma once

// A program's options declared once: their names, the value each takes with its unit, the range
// it accepts, its default and its help line. The table reads values from a basic_argument whole
// ("10x" is refused; the unit may follow the number: "10ms"), writes the help, names every word of
// the command line that the program will not use, and writes the program's bash completion.

#include "vexa/text/argument.hpp"
#include "vexa/text/printable.hpp"
#include "vexa/text/separators.hpp"
#include "vexa/text/tokenizer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <limits>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

// text: taken as typed, checked by the program (a header line).
enum class value_kind { flag, integer, real, text };

struct option_spec {
    std::string names; // alternatives as basic_argument takes them, short first: "i,interval"
    value_kind kind = value_kind::flag;
    std::string unit; // the value's unit: shown by the help, and allowed right after the number
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    bool above = false;   // low itself is refused: "above 0"
    std::string fallback; // the default as the help shows it; empty: none
    std::string help;
    bool repeatable = false; // each time given adds a value (all_values); none is ignored
};

// "-i" for a one-letter name, "--interval" for a longer one.
inline std::string spelled_name(const std::string& name) {
    return (name.size() == 1 ? "-" : "--") + name;
}

inline std::vector<std::string> option_names(const std::string& names) {
    const basic_tokenizer<escape_separator<char>, std::string> list(names);
    return std::vector<std::string>(list.begin(), list.end());
}

class option_table {
public:
    using argument = basic_argument<char>;
    template<class T>
    using option = argument::option<T>;

    option_table(std::string program, std::vector<option_spec> specs)
            : program_(std::move(program)), specs_(std::move(specs)) {}

    const std::string& program() const { return program_; }
    const std::vector<option_spec>& specs() const { return specs_; }

    // The entry declared as `names`; asking for an undeclared one is the program's fault, so that
    // nothing is read that the help and the completion do not show.
    const option_spec& spec(const std::string& names) const {
        for (const option_spec& s : specs_)
            if (s.names == names) return s;
        throw std::logic_error("option " + names + " is not in the table");
    }

    // The entry that has `name` among its alternatives, or null.
    const option_spec* find(const std::string& name) const {
        for (const option_spec& s : specs_)
            for (const std::string& n : option_names(s.names))
                if (n == name) return &s;
        return nullptr;
    }

    // Whether an option word or a cluster names one of `names`. A negative number that is the value
    // of the valued option before it names nothing: "-n -6" is no -6, "-n -2147483648" no -4.
    bool given(const argument& args, const std::string& names) const {
        spec(names);
        const std::vector<std::string> wanted = option_names(names);
        const auto wants = [&wanted](const std::string& n) {
            return std::find(wanted.begin(), wanted.end(), n) != wanted.end();
        };
        const option_spec* valued = nullptr; // the option of the word before, when it takes a value
        for (const argument::word& w : args.words()) {
            const bool named = w.role == argument::word::option || w.role == argument::word::cluster;
            if (!named || (w.first && valued != nullptr)) {
                valued = nullptr;
                continue;
            }
            if (w.role == argument::word::option) {
                if (wants(w.name)) return true;
                valued = find(w.name);
                if (valued != nullptr && valued->kind == value_kind::flag) valued = nullptr;
                continue;
            }
            valued = nullptr;
            for (std::size_t k = 1; k < w.text.size(); ++k)
                if (wants(std::string(1, w.text[k]))) return true;
        }
        return false;
    }

    // The value as basic_argument's read takes it (a later alternative wins; within one name the
    // first value). Every alternative's value must be whole, and the winner in range; otherwise
    // option_error names the option as typed and the value.
    template<class T>
    option<T> read(const argument& args, const std::string& names, T fallback) const {
        const option_spec& s = spec(names);
        option<T> result{fallback, std::string(), std::string()};
        for (const std::string& name : option_names(names)) {
            const auto g = args.read<std::string>(name, std::string());
            if (g.spelled.empty()) continue;
            result = option<T>{whole<T>(s, g.spelled, g.text), g.spelled, g.text};
        }
        if (!result.spelled.empty() && !in_range(s, static_cast<double>(result.value)))
            throw refused(result.spelled, result.text);
        return result;
    }

    // The value right after each word naming the option, in command-line order: a repeatable
    // option's values.
    std::vector<std::string> all_values(const argument& args, const std::string& names) const {
        spec(names);
        const std::vector<std::string> alternatives = option_names(names);
        std::vector<std::string> values;
        for (const argument::word& w : args.words())
            if (w.role == argument::word::value && w.first &&
                std::find(alternatives.begin(), alternatives.end(), w.name) != alternatives.end())
                values.push_back(w.text);
        return values;
    }

    // One line each, without the program's name, in command-line order: what the program will not
    // use of this command line, the user's words with their non-printable bytes escaped. `params` is the
    // number of plain parameters it takes.
    std::vector<std::string> warnings(const argument& args, std::size_t params = 1) const;

    // A command line whose first word is missing because the user typed it after an option, as
    // ping's and curl's users do ("pairgap -c 10.224.1.2": 10.224.1.2 is a value of -c to the
    // parse): the line with that word moved first, as a shell would take it back, after the
    // program's name; empty where no word that the parse takes for no option's value passes
    // `looks_first`.
    template<class Predicate>
    std::string first_moved(const argument& args, Predicate looks_first) const;

    // Every option with its value, unit, range and default: the lines the help adds to the usage.
    std::string help() const;

    // A bash completion script: hosts for the first word, the options after it, values left to
    // the user. first_word: "hostname", or the URL schemes that come before a host ("http://").
    std::string completion(const std::string& first_word) const;

private:
    template<class T>
    static T whole(const option_spec& s, const std::string& spelled, const std::string& text) {
        std::string digits = text;
        if (!s.unit.empty() && digits.size() > s.unit.size() &&
            digits.compare(digits.size() - s.unit.size(), s.unit.size(), s.unit) == 0)
            digits.erase(digits.size() - s.unit.size());
        // The stream would skip leading blanks; a value is the number alone.
        if (digits.empty() || std::isspace(static_cast<unsigned char>(digits.front())) != 0)
            throw refused(spelled, text);
        std::istringstream in(digits);
        in.imbue(std::locale::classic());
        if (s.kind == value_kind::integer) {
            // Decimal only: "0x10", "1e1" and "3.9" leave text behind and are refused.
            long long v = 0;
            in >> v;
            if (in.fail() || in.peek() != std::char_traits<char>::eof() ||
                v < static_cast<long long>(std::numeric_limits<T>::lowest()) ||
                v > static_cast<long long>(std::numeric_limits<T>::max()))
                throw refused(spelled, text);
            return static_cast<T>(v);
        }
        double v = 0;
        in >> v;
        if (in.fail() || in.peek() != std::char_traits<char>::eof() || !std::isfinite(v))
            throw refused(spelled, text);
        return static_cast<T>(v);
    }

    // The option and its value as typed, each byte a terminal could take for a command escaped.
    static option_error refused(const std::string& spelled, const std::string& text) {
        return option_error(printable(spelled), printable(text));
    }

    static bool in_range(const option_spec& s, double v) {
        return (s.above ? v > s.low : v >= s.low) && v <= s.high;
    }

    std::string program_;
    std::vector<option_spec> specs_;
};

namespace detail {

inline std::string number_text(double v) {
    std::ostringstream os;
    os.imbue(std::locale::classic());
    os << v; // 6 digits: 1e+09 for the longest waits
    return os.str();
}

inline std::string range_text(const option_spec& s) {
    if (s.kind == value_kind::flag || s.kind == value_kind::text) return std::string();
    const bool low = std::isfinite(s.low), high = std::isfinite(s.high);
    // An integer's whole range says nothing.
    if (s.kind == value_kind::integer && s.low <= -2147483648.0 && s.high >= 2147483647.0)
        return std::string();
    if (low && high)
        return (s.above ? "above " + number_text(s.low) + ", at most " : number_text(s.low) + " to ") +
               number_text(s.high);
    if (low) return (s.above ? "above " : "") + number_text(s.low) + (s.above ? "" : " or more");
    if (high) return number_text(s.high) + " or less";
    return std::string();
}

// The words of a cluster that the program does not take as flags: "-i0" is -i, -0 to the parse.
inline void cluster_warnings(const option_table& t, const std::string& text,
                             std::vector<std::string>& lines) {
    const std::string letters = text.substr(1);
    const option_spec* first = t.find(letters.substr(0, 1));
    const char next = letters.size() > 1 ? letters[1] : '\0';
    if (first != nullptr && first->kind != value_kind::flag &&
        (std::isdigit(static_cast<unsigned char>(next)) != 0 || next == '.' || next == '-')) {
        lines.push_back("ignoring " + text + ": did you mean -" + letters.substr(0, 1) + " " +
                        letters.substr(1) + "?");
        return;
    }
    if (t.find(letters) != nullptr) {
        lines.push_back("ignoring " + text + ": did you mean --" + letters + "?");
        return;
    }
    for (const char c : letters) {
        const option_spec* s = t.find(std::string(1, c));
        if (s == nullptr)
            lines.push_back("ignoring unknown option -" + std::string(1, c) + " in " + text);
        else if (s->kind != value_kind::flag)
            lines.push_back("ignoring -" + std::string(1, c) + " in " + text + ": it takes a value");
    }
}

// The first pass over the words: each line that a word alone decides, at the word's position,
// and the values and bare valued options that the second pass weighs against what is read.
class warning_scan {
public:
    using word = option_table::argument::word;

    struct value_given {
        const option_spec* spec;
        std::string name; // the alternative it was given under
        std::string spelled;
        std::string text;
        std::size_t at;
        bool first; // right after the word that named the option
    };

    warning_scan(const option_table& table, std::size_t params) : table_(table), params_(params) {}

    void scan(const std::vector<word>& words) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            const word& w = words[i];
            switch (w.role) {
            case word::param:
                if (taken_++ >= params_) say(i, "ignoring extra argument " + w.text);
                break;
            case word::option:
            case word::cluster:
                option_word(i, w);
                break;
            case word::value:
                value_word(i, w);
                break;
            case word::dropped:
                dropped(words, i);
                i = words.size();
                break;
            }
        }
        end_unknown();
    }

    void say(std::size_t at, std::string text) { lines.emplace_back(at, std::move(text)); }

    // (position, line): the value lines are known only once every word is seen.
    std::vector<std::pair<std::size_t, std::string>> lines;
    std::vector<value_given> values;
    std::vector<std::pair<const option_spec*, value_given>> bare; // valued options named without one

private:
    void end_unknown() {
        if (!unknown_line_.empty()) say(unknown_at_, unknown_line_);
        unknown_line_.clear();
        unknown_ = false;
    }

    void option_word(std::size_t i, const word& w) {
        end_unknown();
        if (w.first && current_ != nullptr && current_->kind != value_kind::flag) {
            // A negative number after a valued option is its value.
            values.push_back({current_, current_name_, current_spelled_, w.text, i, true});
            current_ = nullptr;
            current_spelled_ = w.text;
            spent_ = true;
            return;
        }
        spent_ = false;
        if (w.role == word::cluster) {
            std::vector<std::string> found;
            cluster_warnings(table_, w.text, found);
            for (auto& f : found) say(i, std::move(f));
            current_ = nullptr;
            last_cluster_ = w.text;
            return;
        }
        current_ = table_.find(w.name);
        current_spelled_ = w.text;
        current_name_ = w.name;
        if (current_ == nullptr)
            unknown_word(i, w);
        else if (current_->kind != value_kind::flag)
            bare.push_back({current_, {current_, w.name, w.text, std::string(), i, false}});
    }

    void unknown_word(std::size_t i, const word& w) {
        unknown_ = true;
        unknown_at_ = i;
        unknown_line_ = "ignoring unknown option " + w.text;
        // "--interval=10": values are never joined to their option.
        const auto equals = w.name.find('=');
        if (equals != std::string::npos && equals > 0) {
            const option_spec* meant = table_.find(w.name.substr(0, equals));
            if (meant != nullptr && meant->kind != value_kind::flag)
                unknown_line_ += " (did you mean " + spelled_name(w.name.substr(0, equals)) + " " +
                                 w.name.substr(equals + 1) + "?)";
        }
    }

    void value_word(std::size_t i, const word& w) {
        if (unknown_)
            unknown_line_ += " " + w.text;
        else if (spent_ || current_ == nullptr)
            say(i, "ignoring " + w.text + " after " + current_spelled_);
        else if (current_->kind == value_kind::flag)
            say(i, "ignoring " + w.text + ": " + current_spelled_ + " takes no value");
        else
            values.push_back({current_, current_name_, current_spelled_, w.text, i, w.first});
    }

    void dropped(const std::vector<word>& words, std::size_t i) {
        std::string rest;
        for (std::size_t k = i; k < words.size(); ++k) rest += (k == i ? "" : " ") + words[k].text;
        say(i, "ignoring " + rest + ": nothing after " + last_cluster_ + " is read");
    }

    const option_table& table_;
    std::size_t params_;
    std::size_t taken_ = 0;
    const option_spec* current_ = nullptr; // the option of the last option word
    std::string current_spelled_, current_name_;
    bool unknown_ = false; // the last option word is no option of ours
    bool spent_ = false;   // the last option word was itself a value ("-5" after "-n")
    std::size_t unknown_at_ = 0;
    std::string unknown_line_;
    std::string last_cluster_;
};

// A repeatable option's values that came apart from their option, and its bare names.
inline void repeatable_warnings(const option_spec& s, warning_scan& scan) {
    for (const warning_scan::value_given& v : scan.values)
        if (v.spec == &s && !v.first) scan.say(v.at, "ignoring " + v.text + " after " + v.spelled);
    for (const auto& b : scan.bare) {
        if (b.first != &s) continue;
        bool valued = false;
        for (const warning_scan::value_given& v : scan.values)
            valued = valued || (v.first && v.at == b.second.at + 1);
        if (!valued) scan.say(b.second.at, "ignoring " + b.second.spelled + ": it takes a value");
    }
}

// A single option's values but the one read, and its bare names where none is read.
inline void single_warnings(const option_spec& s, const option_table::argument& args, warning_scan& scan) {
    const auto winner = args.read<std::string>(s.names, std::string());
    std::string winner_name = winner.spelled;
    winner_name.erase(0, winner_name.find_first_not_of('-'));
    bool seen_winner = false;
    for (const warning_scan::value_given& v : scan.values) {
        if (v.spec != &s) continue;
        if (!seen_winner && v.name == winner_name) {
            seen_winner = true;
            continue;
        }
        scan.say(v.at, "ignoring " + v.text + " after " + v.spelled + ": " + winner.spelled + " " +
                               winner.text + " is read");
    }
    if (winner.spelled.empty())
        for (const auto& b : scan.bare)
            if (b.first == &s) scan.say(b.second.at, "ignoring " + b.second.spelled + ": it takes a value");
}

} // namespace detail

inline std::vector<std::string> option_table::warnings(const argument& args, std::size_t params) const {
    const std::vector<argument::word>& words = args.words();
    detail::warning_scan scan(*this, params);
    scan.scan(words);
    for (const option_spec& s : specs_) {
        if (s.kind == value_kind::flag) continue;
        if (s.repeatable)
            detail::repeatable_warnings(s, scan);
        else
            detail::single_warnings(s, args, scan);
    }
    std::vector<std::string> ordered;
    for (std::size_t at = 0; at <= words.size(); ++at)
        for (const auto& l : scan.lines)
            if (l.first == at) ordered.push_back(printable(l.second));
    return ordered;
}

namespace detail {

// A word as a shell reads it back: in single quotes where it holds anything but the characters of
// names, addresses and URLs without a query; each byte a terminal could take for a command escaped.
inline std::string shell_word(const std::string& word) {
    static const std::string plain =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-";
    std::string shown = printable(word);
    if (!shown.empty() && shown.find_first_not_of(plain) == std::string::npos) return shown;
    std::string quoted = "'";
    for (const char c : shown) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

} // namespace detail

template<class Predicate>
std::string option_table::first_moved(const argument& args, Predicate looks_first) const {
    using word = option_table::argument::word;
    const std::vector<word>& words = args.words();
    std::size_t moved = words.size();
    for (std::size_t i = 0; i < words.size() && moved == words.size(); ++i) {
        const word& w = words[i];
        // A value the option reads stays where it is: "-i 10" keeps its 10.
        const option_spec* s = w.role == word::value ? find(w.name) : nullptr;
        const bool unread =
                (w.role == word::value && (!w.first || s == nullptr || s->kind == value_kind::flag)) ||
                (w.role == word::dropped && w.text.rfind('-', 0) != 0);
        if (unread && looks_first(w.text)) moved = i;
    }
    if (moved == words.size()) return std::string();
    std::string line = program_ + " " + detail::shell_word(words[moved].text);
    for (std::size_t i = 0; i < words.size(); ++i)
        if (i != moved) line += " " + detail::shell_word(words[i].text);
    return line;
}

inline std::string option_table::help() const {
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t width = 0;
    for (const option_spec& s : specs_) {
        std::string left = " ";
        for (const std::string& n : option_names(s.names))
            left += (left.size() > 1 ? ", " : " ") + spelled_name(n);
        if (s.kind == value_kind::text)
            left += " TEXT";
        else if (s.kind != value_kind::flag)
            left += " #" + (s.unit.empty() ? std::string() : " (" + s.unit + ")");
        std::string right = s.help;
        const std::string range = detail::range_text(s);
        if (!range.empty()) right += "; " + range;
        if (!s.fallback.empty()) right += "; default " + s.fallback;
        width = left.size() > width ? left.size() : width;
        rows.emplace_back(left, right);
    }
    std::string text = "\nall options:\n";
    for (const auto& r : rows)
        text += r.first + std::string(width + 2 - r.first.size(), ' ') + r.second + "\n";
    return text;
}

namespace detail {

// Every "@NAME@" in text replaced by its value.
inline std::string filled(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& v : values)
        for (auto at = text.find(v.first); at != std::string::npos;
             at = text.find(v.first, at + v.second.size()))
            text.replace(at, v.first.size(), v.second);
    return text;
}

// The completion's hosts: the names bash knows ($HOSTFILE, else /etc/hosts) and those of ssh's
// known hosts that are not hashed, "[name]:port" giving the name; patterns and markers skipped.
inline const char* completion_hosts() {
    return R"(@F@_hosts() {
    compgen -A hostname -- "$1"
    local file line names name n
    for file in ~/.ssh/known_hosts /etc/ssh/ssh_known_hosts; do
        [[ -r $file ]] || continue
        n=0
        while ((n++ < 100000)) && read -r line; do
            case ${line:0:1} in '' | '#' | '|' | '@') continue ;; esac
            IFS=, read -ra names <<<"${line%%[[:space:]]*}"
            for name in "${names[@]}"; do
                name=${name#[}
                name=${name%%]*}
                [[ $name != *[*?!]* && $name == "$1"* ]] && printf '%s\n' "$name"
            done
        done <"$file"
    done
}
)";
}

// The first word: a host, or a URL whose host part is completed once its scheme is typed (an IPv6
// address in brackets).
inline const char* completion_first(bool url) {
    if (!url)
        return R"(        mapfile -t replies < <(@F@_hosts "$word")
)";
    return R"(        if [[ $word == *://* ]]; then
            local scheme=${word%%://*}:// host
            while read -r host; do
                [[ $host == *:* ]] && host=[$host]
                replies+=("$scheme$host/")
            done < <(@F@_hosts "${word#*://}")
        else
            mapfile -t replies < <(compgen -W '@SCHEMES@' -- "$word")
        fi
        compopt -o nospace
)";
}

// Bash splits the line into words at colons too ("http://host", "::1"): the word and its place are
// read from the line up to the cursor, and a reply replaces only what follows the word's last colon.
inline const char* completion_body() {
    return R"(@F@() {
    COMPREPLY=()
    local line=${COMP_LINE:0:COMP_POINT} typed word='' replies=()
    read -ra typed <<<"$line"
    local at=${#typed[@]}
    if [[ -n $line && $line != *[[:space:]] ]]; then
        word=${typed[at - 1]}
        ((at--))
    fi
    case ${typed[at - 1]} in
    @VALUED@) return ;; # a value of the user's
    esac
    if ((at == 1)) && [[ $word == -* ]]; then
        # Before the @FIRST@ only what needs none.
        mapfile -t replies < <(compgen -W '@ALONE@' -- "$word")
    elif ((at == 1)); then
@FIRST_WORD@    elif [[ $word == -* ]]; then
        mapfile -t replies < <(compgen -W '@ALL@' -- "$word")
    fi
    if [[ $word == *:* && $COMP_WORDBREAKS == *:* ]]; then
        local colon=${word%"${word##*:}"} i
        for i in "${!replies[@]}"; do replies[i]=${replies[i]#"$colon"}; done
    fi
    COMPREPLY=("${replies[@]}")
}
complete -F @F@ @PROGRAM@
)";
}

} // namespace detail

inline std::string option_table::completion(const std::string& first_word) const {
    std::string all, valued, alone;
    for (const option_spec& s : specs_) {
        for (const std::string& n : option_names(s.names)) {
            all += (all.empty() ? "" : " ") + spelled_name(n);
            if (s.kind != value_kind::flag) valued += (valued.empty() ? "" : "|") + spelled_name(n);
            // Help and version are all a command line without its first word can ask for.
            if ((n == "help" || n == "version") && n.size() > 1)
                alone += (alone.empty() ? "" : " ") + spelled_name(n);
        }
    }
    const bool url = first_word != "hostname";
    const std::vector<std::pair<std::string, std::string>> values = {
            {"@FIRST_WORD@", detail::completion_first(url)},
            {"@VALUED@", valued.empty() ? std::string("''") : valued},
            {"@ALONE@", alone},
            {"@ALL@", all},
            {"@FIRST@", url ? "URL" : "host"},
            {"@SCHEMES@", first_word},
            {"@PROGRAM@", program_},
            {"@F@", "_" + program_},
    };
    return "# bash completion for " + program_ + ", written from its option table\n" +
           detail::filled(detail::completion_hosts(), values) +
           detail::filled(detail::completion_body(), values);
}

// The body of a program's completion writer, a build step: the completion of `t` into the file
// named by the one argument. 0 when written.
inline int write_completion(int argc, char** argv, const option_table& t, const std::string& first_word) {
    if (argc != 2) {
        std::cerr << "usage: " << t.program() << "_completion FILE" << std::endl;
        return 2;
    }
    std::ofstream out(argv[1]);
    out << t.completion(first_word);
    out.close();
    if (!out) {
        std::cerr << argv[1] << ": cannot write the completion" << std::endl;
        return 1;
    }
    return 0;
}

} // namespace vexa
