// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/target_description.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "host/text.h"
#include "host/text_escape.h"

namespace velto::gdb {
namespace {

// Reads a target description into a sorted register list and writes one back as XML. Scanner walks
// the text tag by tag; Parser acts on the tags and calls itself for includes, adding to one shared
// register list, running number and set of open includes. ParseTargetDescription starts that
// recursion, then sorts the registers and refuses duplicate numbers. WithOsAbi uses the same
// Scanner, but only to find the offset at which to insert an element, while TargetXml builds its
// text from the parsed structure alone.
constexpr int kMaxIncludeDepth = 8;

// Replaces the five predefined XML entities in a single pass, so a result is not decoded again:
// "&amp;lt;" becomes "&lt;", not "<". Other text after an '&', such as a numeric reference, is
// copied unchanged.
std::string Unentity(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '&') {
            static const std::pair<std::string_view, char> kEntities[] = {
                {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
            bool done = false;
            for (auto [name, c] : kEntities) {
                if (s.substr(i, name.size()) == name) {
                    out.push_back(c);
                    // The loop's own ++i takes the last step: for "&lt;" at 0, i becomes 3 here
                    // and 4 on the next pass.
                    i += name.size() - 1;
                    done = true;
                    break;
                }
            }
            if (done)
                continue;
        }
        out.push_back(s[i]);
    }
    return out;
}

// An attribute given twice keeps its last value. Parser reads most attributes with attrs[...],
// which yields an empty string for an absent one.
struct Tag {
    std::string name;  // without '/' for end tags
    bool end = false;  // </name>
    bool selfClosing = false;
    std::map<std::string, std::string> attrs;
};

// A tolerant scanner for the small XML dialect of target descriptions.
class Scanner {
  public:
    // Keeps a view, not a copy, so the text must outlive the scanner.
    explicit Scanner(std::string_view text) : s_(text) {}

    // The next element tag; nullopt at the end. Comments, processing
    // instructions and DOCTYPE are skipped. Sets error_ on broken markup.
    std::optional<Tag> NextTag() {
        for (;;) {
            std::size_t lt = s_.find('<', pos_);
            if (lt == std::string_view::npos)
                return std::nullopt;
            pos_ = lt;
            // Tested before the general "<!" case, since a comment may contain '>': "<!-- a > b
            // -->" must be skipped as far as "-->".
            if (s_.substr(pos_, 4) == "<!--") {
                std::size_t e = s_.find("-->", pos_ + 4);
                if (e == std::string_view::npos)
                    return Fail("unterminated comment");
                pos_ = e + 3;
                continue;
            }
            if (s_.substr(pos_, 2) == "<?" || s_.substr(pos_, 2) == "<!") {
                std::size_t e = s_.find('>', pos_);
                if (e == std::string_view::npos)
                    return Fail("unterminated declaration");
                pos_ = e + 1;
                continue;
            }
            return ParseTag();
        }
    }

    // Text up to the next '<' (element content such as <architecture>).
    std::string Text() {
        // pos_ is not moved, as NextTag searches for the next '<' from here anyway. White space
        // around the text is kept.
        std::size_t lt = s_.find('<', pos_);
        std::string_view t = s_.substr(pos_, lt == std::string_view::npos ? lt : lt - pos_);
        return Unentity(t);
    }

    const std::string& error() const { return error_; }
    // Where the text after the last tag returned begins.
    std::size_t position() const { return pos_; }

  private:
    // A failure looks like the end of the text to whoever calls NextTag, so callers must check
    // error() once their loop is over.
    std::optional<Tag> Fail(std::string msg) {
        error_ = std::move(msg);
        return std::nullopt;
    }

    static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    // Expects pos_ at a '<'. Works on the local index i and moves pos_ past the tag only on
    // success, which is what makes position() the start of the text behind it.
    std::optional<Tag> ParseTag() {
        Tag tag;
        std::size_t i = pos_ + 1;
        if (i < s_.size() && s_[i] == '/') {
            tag.end = true;
            ++i;
        }
        std::size_t start = i;
        while (i < s_.size() && !IsSpace(s_[i]) && s_[i] != '>' && s_[i] != '/')
            ++i;
        tag.name = std::string(s_.substr(start, i - start));
        for (;;) {
            while (i < s_.size() && IsSpace(s_[i]))
                ++i;
            if (i >= s_.size())
                return Fail("unterminated tag <" + tag.name);
            if (s_[i] == '>') {
                pos_ = i + 1;
                return tag;
            }
            if (s_[i] == '/' && i + 1 < s_.size() && s_[i + 1] == '>') {
                tag.selfClosing = true;
                pos_ = i + 2;
                return tag;
            }
            std::size_t ns = i;
            while (i < s_.size() && s_[i] != '=' && !IsSpace(s_[i]) && s_[i] != '>')
                ++i;
            std::string key(s_.substr(ns, i - ns));
            while (i < s_.size() && IsSpace(s_[i]))
                ++i;
            if (i >= s_.size() || s_[i] != '=')
                return Fail("attribute without value in <" + tag.name);
            ++i;
            while (i < s_.size() && IsSpace(s_[i]))
                ++i;
            if (i >= s_.size() || (s_[i] != '"' && s_[i] != '\'')) {
                return Fail("unquoted attribute in <" + tag.name);
            }
            // Only the quote character that opened the value closes it, so a value may hold the
            // other quote, or a '>', without ending the tag.
            char q = s_[i++];
            std::size_t e = s_.find(q, i);
            if (e == std::string_view::npos)
                return Fail("unterminated attribute in <" + tag.name);
            tag.attrs[key] = Unentity(s_.substr(i, e - i));
            i = e + 1;
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string error_;
};

// One Parser serves the whole tree of documents. lastRegnum therefore carries on across files: if
// an include ends with register 15, the next register without a regnum gets 16, whichever file it
// is in.
struct Parser {
    const AnnexLoader& loader;
    TargetDescription out;
    std::optional<uint32_t> lastRegnum;
    std::set<std::string> active;  // includes being expanded, for cycle detection

    Status Parse(std::string_view xml, const std::string& where, int depth) {
        Scanner sc(xml);
        std::string feature;
        while (auto tag = sc.NextTag()) {
            if (tag->end)
                continue;
            if (tag->name == "feature") {
                feature = tag->attrs["name"];
            } else if (tag->name == "architecture" && !tag->selfClosing) {
                out.architecture = sc.Text();
            } else if (tag->name == "xi:include" || tag->name == "include") {
                std::string href = tag->attrs["href"];
                if (href.empty())
                    return MakeError(Errc::kMalformed, where + ": include without href");
                // target.xml is parsed at depth 0 and each include one deeper, so a document at
                // depth 7 may still include one at depth 8, and that one may include nothing.
                if (depth >= kMaxIncludeDepth) {
                    return MakeError(Errc::kMalformed, where + ": includes nested too deeply");
                }
                if (active.count(href)) {
                    return MakeError(Errc::kMalformed, where + ": include cycle through " + href);
                }
                auto text = loader(href);
                if (!text) {
                    return MakeError(text.error().code,
                                     "cannot read " + href + ": " + text.error().message);
                }
                // emplace keeps the first copy when an annex is included a second time.
                out.files.emplace(href, *text);
                active.insert(href);
                if (auto st = Parse(*text, href, depth + 1); !st)
                    return st;
                // Only the includes still open count as a cycle; a file that is done may be
                // included again from elsewhere. An error return leaves the name in the set, but
                // it also ends the whole parse.
                active.erase(href);
            } else if (tag->name == "reg") {
                RegisterInfo r;
                r.name = tag->attrs["name"];
                auto bits = ParseInteger<uint32_t>(tag->attrs["bitsize"]);
                if (r.name.empty() || !bits || *bits == 0) {
                    return MakeError(Errc::kMalformed,
                                     where + ": register without name or bitsize");
                }
                r.bitsize = *bits;
                // Looked up with find, not attrs[...], because an absent regnum means "count on"
                // while one that is present but unreadable is an error.
                if (auto it = tag->attrs.find("regnum"); it != tag->attrs.end()) {
                    auto n = ParseInteger<uint32_t>(it->second);
                    if (!n)
                        return MakeError(Errc::kMalformed, where + ": bad regnum of " + r.name);
                    r.regnum = *n;
                } else {
                    r.regnum = lastRegnum ? *lastRegnum + 1 : 0;
                }
                lastRegnum = r.regnum;
                r.type = tag->attrs["type"];
                r.group = tag->attrs["group"];
                r.feature = feature;
                out.registers.push_back(std::move(r));
            }
        }
        // The loop also ends on broken markup, so without this test a damaged document would pass
        // as a shorter one.
        if (!sc.error().empty())
            return MakeError(Errc::kMalformed, where + ": " + sc.error());
        return {};
    }
};

}  // namespace

// Returns the first match, or null. The pointer leads into registers and is valid only as long as
// that vector is unchanged.
const RegisterInfo* TargetDescription::Find(std::string_view name) const {
    for (const auto& r : registers) {
        if (EqualFold(r.name, name))
            return &r;
    }
    return nullptr;
}

const RegisterInfo* TargetDescription::FindRegnum(uint32_t regnum) const {
    for (const auto& r : registers) {
        if (r.regnum == regnum)
            return &r;
    }
    return nullptr;
}

Result<TargetDescription> ParseTargetDescription(std::string_view xml, const AnnexLoader& loader) {
    // The set starts with "target.xml", so an include that leads back to the root document is
    // caught as a cycle too.
    Parser p{loader, {}, std::nullopt, {"target.xml"}};
    p.out.files.emplace("target.xml", xml);
    if (auto st = p.Parse(xml, "target.xml", 0); !st)
        return st.error();
    auto& regs = p.out.registers;
    // A stable sort keeps equal numbers in document order, so the error below names the earlier
    // register first. Once sorted, duplicates are neighbours and one comparison per pair finds
    // them; gaps in the numbering are allowed.
    std::stable_sort(regs.begin(), regs.end(), [](const RegisterInfo& a, const RegisterInfo& b) {
        return a.regnum < b.regnum;
    });
    for (std::size_t i = 1; i < regs.size(); ++i) {
        if (regs[i].regnum == regs[i - 1].regnum) {
            return MakeError(Errc::kMalformed, "register number " + std::to_string(regs[i].regnum) +
                                                   " used twice (" + regs[i - 1].name + ", " +
                                                   regs[i].name + ")");
        }
    }
    // A member of a local is not moved implicitly on return; without std::move the registers and
    // files would be copied.
    return std::move(p.out);
}

// Scans only as far as the first tag that settles the place. For
// "<target><architecture>arm</architecture><feature ...>", at is first set behind <target>, then
// moved behind </architecture>, and <feature> ends the loop.
std::string WithOsAbi(std::string_view xml, std::string_view osabi) {
    Scanner sc(xml);
    std::optional<std::size_t> at;  // just inside <target>, or after </architecture>
    while (auto tag = sc.NextTag()) {
        if (tag->name == "osabi")
            return std::string(xml);
        if (!at) {
            if (tag->name == "target" && !tag->end && !tag->selfClosing)
                at = sc.position();
            continue;
        }
        if (tag->name == "architecture") {
            if (tag->end || tag->selfClosing)
                at = sc.position();
            continue;
        }
        break;  // <osabi> comes before <compatible> and <feature>
    }
    // With no <target>, or markup that broke before the place was settled, no offset can be relied
    // on, so the text goes back unchanged.
    if (!at || !sc.error().empty())
        return std::string(xml);
    std::string out(xml.substr(0, *at));
    out += "<osabi>";
    out += osabi;
    out += "</osabi>";
    out += xml.substr(*at);
    return out;
}

std::string TargetXml(const TargetDescription& d) {
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n<target>\n";
    if (!d.architecture.empty())
        xml += "<architecture>" + MarkupEscape(d.architecture) + "</architecture>\n";
    // Empty until the first <feature> is written, which differs from an open feature whose name is
    // empty. The view points into d, which outlives it.
    std::optional<std::string_view> open;
    for (const RegisterInfo& r : d.registers) {
        // Registers are taken in list order, so a feature whose numbers are interleaved with
        // another's is opened more than once: features a, a, b, a give three elements.
        if (r.feature != open) {
            if (open)
                xml += "</feature>\n";
            xml += "<feature name=\"" + MarkupEscape(r.feature) + "\">\n";
            open = r.feature;
        }
        xml += "  <reg name=\"" + MarkupEscape(r.name) + "\" bitsize=\"" +
               std::to_string(r.bitsize) + "\" regnum=\"" + std::to_string(r.regnum) + "\"";
        if (!r.type.empty())
            xml += " type=\"" + MarkupEscape(r.type) + "\"";
        if (!r.group.empty())
            xml += " group=\"" + MarkupEscape(r.group) + "\"";
        xml += "/>\n";
    }
    if (open)
        xml += "</feature>\n";
    return xml + "</target>\n";
}

}  // namespace velto::gdb
