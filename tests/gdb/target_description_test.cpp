// SPDX-License-Identifier: Apache-2.0
// Register lists from target descriptions: includes, numbering and errors.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "host/gdb/arm_registers.h"
#include "host/gdb/target_description.h"

namespace {

using velto::Errc;
using velto::Result;
using velto::gdb::ParseTargetDescription;

velto::gdb::AnnexLoader Files(std::map<std::string, std::string> files) {
    return [files = std::move(files)](std::string_view annex) -> Result<std::string> {
        // The map's keys are std::string, so the string_view is copied into one for the lookup.
        auto it = files.find(std::string(annex));
        // A name not in the map fails as a target error, which is how an include of an absent
        // document is produced below.
        if (it == files.end())
            return MakeError(Errc::kTargetError, "no such annex");
        return it->second;
    };
}

// Parses one description spread over three documents and checks that numbering runs on across the
// includes, in document order.
TEST(TargetDescription, IncludesNumberingAndAttributes) {
    // core.xml mixes quote styles, an explicit closing tag and a commented-out register. If that
    // last one were counted, r1 would come out as 2 instead of 1.
    auto loader = Files({
        {"core.xml",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
         "<feature name='org.gnu.gdb.arm.m-profile'>\n"
         "  <reg name=\"r0\" bitsize=\"32\"/>\n"
         "  <!-- <reg name=\"ignored\" bitsize=\"8\"/> -->\n"
         "  <reg name=\"r1\" bitsize=\"32\" type=\"uint32\"></reg>\n"
         "  <reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\" group=\"general\"/>\n"
         "</feature>"},
        {"fpu.xml",
         "<feature name=\"org.gnu.gdb.arm.vfp\">"
         "<reg name=\"d0\" bitsize=\"64\" type=\"ieee_double\"/>"
         "<reg name=\"fpscr\" bitsize=\"32\"/></feature>"},
    });
    auto d = ParseTargetDescription(
        "<target version=\"1.0\"><architecture>arm</architecture>"
        "<xi:include href=\"core.xml\"/><xi:include href=\"fpu.xml\"/></target>",
        loader);
    ASSERT_TRUE(d) << d.error().message;
    EXPECT_EQ(d->architecture, "arm");
    // Fatal on a mismatch, because the checks below index the list up to 4.
    ASSERT_EQ(d->registers.size(), 5u);
    // A register without a regnum takes the number after the previous one: r0 and r1 count from 0,
    // xpsr states 25, and d0, though in the next document, goes on at 26, then fpscr at 27.
    const std::pair<const char*, uint32_t> expected[] = {
        {"r0", 0}, {"r1", 1}, {"xpsr", 25}, {"d0", 26}, {"fpscr", 27}};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(d->registers[i].name, expected[i].first);
        EXPECT_EQ(d->registers[i].regnum, expected[i].second);
    }
    EXPECT_EQ(d->registers[3].bitsize, 64u);
    // The feature is that of the element around the register, so d0 carries the name from fpu.xml.
    EXPECT_EQ(d->registers[3].feature, "org.gnu.gdb.arm.vfp");
    EXPECT_EQ(d->registers[1].type, "uint32");
    // Lookup by name ignores case: the description spells it xpsr.
    EXPECT_EQ(d->Find("XPSR")->regnum, 25u);
    EXPECT_EQ(d->FindRegnum(27)->name, "fpscr");
    EXPECT_EQ(d->Find("msp"), nullptr);
    // Each document is kept as it came, for serving it again.
    ASSERT_EQ(d->files.size(), 3u);
    // The top document was passed in as text and not loaded by name, so it is filed as target.xml;
    // the two includes are filed under their href.
    EXPECT_TRUE(d->files.at("target.xml").starts_with("<target version="));
    EXPECT_TRUE(d->files.at("fpu.xml").ends_with("</feature>"));
}

// The OS ABI goes where the format puts it: after <architecture>, before
// any <compatible> or <feature>; a description that names one keeps it.
TEST(TargetDescription, OsAbiIsAddedWhereNoneIsNamed) {
    struct Case {
        const char* name;
        std::string xml;
        std::string expected;
    };
    // The DOCTYPE also contains the word target, so the insertion has to find the element itself
    // and not the first mention of it.
    const std::string decl =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n";
    // In the first five rows the element goes in and all other text, line breaks included, stays
    // the same. In the last three the input comes back unchanged: it names an ABI already, or has
    // no complete target tag to put one in.
    const Case cases[] = {
        {"after the architecture",
         decl + "<target version=\"1.0\">\n<architecture>arm</architecture>\n"
                "<xi:include href=\"arm-m-profile.xml\"/></target>",
         decl + "<target version=\"1.0\">\n<architecture>arm</architecture><osabi>none</osabi>"
                "\n<xi:include href=\"arm-m-profile.xml\"/></target>"},
        {"no architecture", "<target><feature name=\"f\"/></target>",
         "<target><osabi>none</osabi><feature name=\"f\"/></target>"},
        {"an empty target", "<target></target>", "<target><osabi>none</osabi></target>"},
        {"a comment ahead", "<!-- <target> --><target><architecture>arm</architecture></target>",
         "<!-- <target> --><target><architecture>arm</architecture><osabi>none</osabi></target>"},
        {"one named already",
         "<target><architecture>arm</architecture><osabi>GNU/Linux</osabi></target>",
         "<target><architecture>arm</architecture><osabi>GNU/Linux</osabi></target>"},
        {"no target element", "<feature name=\"f\"/>", "<feature name=\"f\"/>"},
        {"broken markup", "<target version=\"1.0", "<target version=\"1.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velto::gdb::WithOsAbi(c.xml, "none"), c.expected);
    }
}

// The Arm register table gives the same registers as a description and as
// the XML a server sends (the crash dump's); gdb's layout without a
// description keeps cpsr after the FPA registers at number 25.
TEST(TargetDescription, ArmRegisterSetsAsXmlAndAsDescription) {
    using velto::gdb::ArmSet;
    for (ArmSet set :
         {ArmSet::kArm, ArmSet::kMProfile, ArmSet::kMProfileFpu, ArmSet::kNoDescription}) {
        const auto direct = velto::gdb::ArmDescription(set);
        // The loader is empty, so an include in the generated XML would fail the parse: the text
        // has to stand alone.
        auto parsed = ParseTargetDescription(velto::gdb::ArmTargetXml(set), Files({}));
        ASSERT_TRUE(parsed) << parsed.error().message;
        // Fatal, since the loop uses the same index in both lists.
        ASSERT_EQ(parsed->registers.size(), direct.registers.size());
        for (size_t i = 0; i < direct.registers.size(); ++i) {
            const auto& a = direct.registers[i];
            const auto& b = parsed->registers[i];
            EXPECT_EQ(std::tie(a.name, a.regnum, a.bitsize, a.type, a.group, a.feature),
                      std::tie(b.name, b.regnum, b.bitsize, b.type, b.group, b.feature));
        }
    }
    const auto none = velto::gdb::ArmDescription(ArmSet::kNoDescription);
    // Numbers 0 to 25 without a gap: sixteen core registers, eight FPA registers of 96 bits, their
    // status register, then cpsr.
    ASSERT_EQ(none.registers.size(), 26u);
    EXPECT_EQ(none.FindRegnum(25)->name, "cpsr");
    EXPECT_EQ(none.Find("f7")->bitsize, 96u);
    EXPECT_EQ(velto::gdb::ArmDescription(ArmSet::kMProfileFpu).Find("fpscr")->regnum, 42u);

    // Any description, with what its texts hold escaped.
    velto::gdb::TargetDescription odd;
    // Markup characters sit in each text field; unescaped, a quote would end its attribute early.
    // The regnum is not 0, so it must be written out too: a lone register without one would be
    // numbered 0.
    odd.registers.push_back({"a<&\"b", 32, 3, "int", "g&h", "f\"1>"});
    auto back = ParseTargetDescription(velto::gdb::TargetXml(odd), Files({}));
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->registers.size(), 1u);
    const auto& r = back->registers[0];
    EXPECT_EQ(std::tie(r.name, r.regnum, r.type, r.group, r.feature),
              std::tie(odd.registers[0].name, odd.registers[0].regnum, odd.registers[0].type,
                       odd.registers[0].group, odd.registers[0].feature));
}

// Each malformed description must give an error with some message; the wording is not fixed here.
TEST(TargetDescription, ErrorsAreReported) {
    struct Case {
        const char* name;
        std::string xml;
        // What the loader can serve for this row, by annex name.
        std::map<std::string, std::string> files;
    };
    // In the cycle row a.xml includes b.xml, which includes a.xml again. The loader finds both
    // every time, so only the parser's own check can end the recursion.
    const Case cases[] = {
        {"missing include", "<target><xi:include href=\"nope.xml\"/></target>", {}},
        {"include cycle",
         "<target><xi:include href=\"a.xml\"/></target>",
         {{"a.xml", "<xi:include href=\"b.xml\"/>"}, {"b.xml", "<xi:include href=\"a.xml\"/>"}}},
        {"register without bitsize", "<feature><reg name=\"r0\"/></feature>", {}},
        {"register without name", "<feature><reg bitsize=\"32\"/></feature>", {}},
        {"bad regnum", "<feature><reg name=\"r0\" bitsize=\"32\" regnum=\"x\"/></feature>", {}},
        {"duplicate regnum",
         "<feature><reg name=\"a\" bitsize=\"32\" regnum=\"3\"/>"
         "<reg name=\"b\" bitsize=\"32\" regnum=\"3\"/></feature>",
         {}},
        {"unterminated tag", "<feature><reg name=\"r0\" bitsize=\"32\"", {}},
        {"unterminated comment", "<feature><!-- <reg name=\"r0\" bitsize=\"32\"/>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = ParseTargetDescription(c.xml, Files(c.files));
        // Fatal, because the next line reads the error, which a successful result does not have.
        ASSERT_FALSE(d);
        EXPECT_FALSE(d.error().message.empty());
    }
}

}  // namespace
