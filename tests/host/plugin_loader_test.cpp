// SPDX-License-Identifier: Apache-2.0
// Loading the built plug-in, and refusing what is not one.
#include <gtest/gtest.h>

#include "fixture_support.h"
#include "host/plugin_loader.h"

namespace {

TEST(PluginLoader, LoadsTheBuiltPlugin) {
    auto plugin = velto::Plugin::Load(VELTO_PLUGIN_PATH);
    ASSERT_TRUE(plugin.ok()) << plugin.error().message;
    EXPECT_EQ(plugin->Version(), 1u);
    EXPECT_EQ(plugin->Name(), "Velto");
    EXPECT_EQ(plugin->Entries().count, 11u);
    // Calls through the entry table, which shows that the resolved pointer works and not merely
    // that it was counted.
    EXPECT_EQ(plugin->Entries().RTOS_AcceptState(0), 1);
}

TEST(PluginLoader, RefusesWhatIsNotAPlugin) {
    fixture::Scratch scratch;
    // The name is that of the real plug-in, so the refusal can only come from the contents.
    const auto text = scratch.Write("libVeltoPlugin.so", std::string("not a library"));
    auto loaded = velto::Plugin::Load(text);
    ASSERT_FALSE(loaded.ok());
    EXPECT_NE(loaded.error().message.find("cannot load plug-in"), std::string::npos);
    // This one is a genuine shared library: loading succeeds and the missing exports are what is
    // reported, with a different message.
    auto other = velto::Plugin::Load(VELTO_NOT_A_PLUGIN_PATH);
    ASSERT_FALSE(other.ok());
    EXPECT_NE(other.error().message.find("lacks one of PLUGIN_SetAPI"), std::string::npos);
    EXPECT_FALSE(velto::FindPlugin(scratch.Dir() / "missing.so").ok());
}

TEST(PluginLoader, DefaultPathsBesideTheProgram) {
    // Only the names are compared, so neither file has to exist here.
    const auto paths = velto::DefaultPluginPaths();
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].filename(), "libVeltoPlugin.so");
    EXPECT_EQ(paths[1].parent_path().filename(), "lib");
}

}  // namespace
