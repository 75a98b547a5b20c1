// SPDX-License-Identifier: Apache-2.0
#include "cli/usage.h"

#include <algorithm>
#include <cmath>

#include "cli/commands.h"

namespace velto::cli {
namespace {

std::string Quoted(const std::string& word) {
    return "'" + word + "'";
}

std::string Joined(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words)
        out += (out.empty() ? "" : ", ") + w;
    return out;
}

// The name a mistyped word most likely meant: one that starts with it, or
// the nearest within two edits of it (one for a short word); empty when
// none is that close.
std::string Nearest(const std::vector<std::string>& names, const std::string& word) {
    // A short word is one edit from what it meant, a longer one two.
    std::string best;
    std::size_t bestDistance = word.size() <= 3 ? 2 : 3;
    for (const std::string& name : names) {
        // Levenshtein distance, one row at a time.
        std::vector<std::size_t> row(name.size() + 1);
        for (std::size_t j = 0; j <= name.size(); ++j)
            row[j] = j;
        for (std::size_t i = 1; i <= word.size(); ++i) {
            std::size_t diagonal = row[0];
            row[0] = i;
            for (std::size_t j = 1; j <= name.size(); ++j) {
                const std::size_t above = row[j];
                row[j] = std::min(
                    {row[j] + 1, row[j - 1] + 1, diagonal + (word[i - 1] == name[j - 1] ? 0 : 1)});
                diagonal = above;
            }
        }
        const std::size_t distance = word.size() >= 2 && name.starts_with(word) ? 0 : row.back();
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::vector<std::string> CommandNames(const CLI::App& velto) {
    std::vector<std::string> names;
    for (const CLI::App* sub : velto.get_subcommands({}))
        names.push_back(sub->get_name());
    return names;
}

// The long options of the command (of velto itself before one), without
// their dashes.
std::vector<std::string> OptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames())
            names.push_back(name);
    }
    return names;
}

// "did you mean '--NAME'?" for a mistyped long option ("--cor", "--cor=x");
// empty when no option is near.
std::string OptionSuggestion(const CLI::App& app, const std::string& word) {
    if (!word.starts_with("--") || word.size() < 3)
        return {};
    const std::string name = word.substr(2, word.find('=') - 2);
    const std::string nearest = Nearest(OptionNames(app), name);
    return nearest.empty() ? std::string() : "did you mean " + Quoted("--" + nearest) + "?";
}

// The words nobody took, named as what they look like; `where` is the
// command they came to (velto itself before one).
std::string Unknown(const CLI::App& where, const std::vector<std::string>& words) {
    const bool commands = !where.get_subcommands({}).empty();
    // A mistyped command: the words after it are its arguments.
    if (commands && !words.empty() && !words[0].starts_with('-')) {
        if (const std::string nearest = Nearest(CommandNames(where), words[0]); !nearest.empty())
            return "unknown command " + Quoted(words[0]) + "; did you mean " + Quoted(nearest) +
                   "?";
    }
    // A mistyped option: the words after it are most likely its value.
    for (const std::string& w : words) {
        if (const std::string suggestion = OptionSuggestion(where, w); !suggestion.empty())
            return "unknown option " + Quoted(w) + "; " + suggestion;
    }
    std::vector<std::string> options, others;
    for (const std::string& w : words)
        (w.size() > 1 && w[0] == '-' ? options : others).push_back(Quoted(w));
    std::string out;
    if (!options.empty())
        out = (options.size() > 1 ? "unknown options " : "unknown option ") + Joined(options);
    if (!others.empty()) {
        if (!out.empty())
            out += "; ";
        if (commands) {
            out += (others.size() > 1 ? "unknown commands " : "unknown command ") + Joined(others) +
                   " (commands: " + Joined(CommandNames(where)) + ")";
        } else {
            out += (others.size() > 1 ? "unexpected arguments " : "unexpected argument ") +
                   Joined(others);
        }
    }
    return out;
}

// CLI11's own texts of the errors it finds itself, in velto's words.
std::string Described(const CLI::App& where, const CLI::ParseError& error) {
    const std::string name = error.get_name();
    std::string text = error.what();
    if (name == "RequiredError" && text.find("subcommand") != std::string::npos)
        return "no command given (commands: " + Joined(CommandNames(where)) + ")";
    if (name == "ConversionError") {
        // "Could not convert: NAME = VALUE"
        const auto colon = text.find(": ");
        const auto equals = text.find(" = ");
        if (colon != std::string::npos && equals != std::string::npos && equals > colon) {
            return text.substr(colon + 2, equals - colon - 2) + ": " +
                   Quoted(text.substr(equals + 3)) + " is not a number";
        }
    }
    if (name == "ArgumentMismatch") {
        // "--elf: 1 required FILE missing" and the like
        const auto colon = text.find(':');
        if (colon != std::string::npos && text.find("missing") != std::string::npos)
            return text.substr(0, colon) + " needs a value";
    }
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && text.compare(0, 2, "--") != 0)
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

}  // namespace

// In CLI11 an empty result means the value is accepted and any other text is the error. The parsed
// endpoint is dropped here: this only checks, and the option keeps its text.
CLI::Validator EndpointCheck(gdb::EndpointForms forms) {
    return CLI::Validator(
        [forms](std::string& text) -> std::string {
            auto endpoint = gdb::ParseEndpoint(text, forms);
            return endpoint ? std::string() : endpoint.error().message;
        },
        "");
}

CLI::Validator NumberIn(double lo, double hi, const std::string& unit) {
    return CLI::Validator(
        [lo, hi, unit](std::string& text) -> std::string {
            double value = 0;
            if (!CLI::detail::lexical_cast(text, value))
                return Quoted(text) + " is not a number";
            // NaN passes no comparison, and so would pass a range check
            // written as the two ways out of it.
            if (!std::isfinite(value))
                return Quoted(text) + " is not a finite number";
            if (!(value >= lo && value <= hi)) {
                return "must be from " + CLI::detail::to_string(lo) + " to " +
                       CLI::detail::to_string(hi) + " " + unit + ", got " + text;
            }
            return {};
        },
        "");
}

// The match is exact, including case, and the error lists the words in the order given.
CLI::Validator OneOf(std::vector<std::string> words) {
    return CLI::Validator(
        [words](std::string& text) -> std::string {
            for (const std::string& w : words) {
                if (w == text)
                    return {};
            }
            return Quoted(text) + " is not one of " + Joined(words);
        },
        "");
}

int UsageError(const CLI::App& velto, const CLI::ParseError& error) {
    // The deepest command given (velto core assemble), and its help.
    const CLI::App* where = &velto;
    std::string help = "velto";
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App* sub : where->get_subcommands({})) {
            if (sub->parsed()) {
                where = sub;
                help += " " + sub->get_name();
                deeper = true;
                break;
            }
        }
    }
    const std::vector<std::string> unknown = velto.remaining(true);
    const std::string what = unknown.empty() ? Described(*where, error) : Unknown(*where, unknown);
    Say(what + " (see " + help + " --help)");
    return EXIT_USAGE;
}

}  // namespace velto::cli
