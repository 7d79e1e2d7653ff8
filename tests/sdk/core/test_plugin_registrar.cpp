#include "velmora_qvx/sdk/core/plugin_registrar.hpp"

#include <gtest/gtest.h>

#include "velmora_qvx/sdk/core/common.hpp"

namespace velmora_qvx::sdk {
namespace {

struct Walker {};
struct Stander {};
struct OtherWalker {};

TEST(PluginRegistrar, RegistersOncePerTypeInOrder) {
  const Plugin walker = Plugin::of<Walker>("Walker");
  const Plugin stander = Plugin::of<Stander>("Stander");
  auto controllers = PluginRegistrar::register_("test.controllers");
  EXPECT_EQ(controllers(walker), walker);  // the plugin comes back unchanged
  controllers(stander);
  controllers(walker);
  PluginRegistrar::register_("test.gaits")(walker);

  EXPECT_EQ(PluginRegistrar::get_plugins("test.controllers"),
            (std::vector<Plugin>{walker, stander}));
  EXPECT_EQ(PluginRegistrar::get_plugins("test.gaits"), std::vector<Plugin>{walker});
  EXPECT_TRUE(PluginRegistrar::get_plugins("test.never").empty());
}

TEST(PluginRegistrar, LookupByNameFindsTheFirstRegistered) {
  auto reg = PluginRegistrar::register_("test.lookup");
  reg(Plugin::of<Walker>("Walker"));
  reg(Plugin::of<OtherWalker>("Walker"));  // same declared name, another class
  const Plugin* found = PluginRegistrar::get_plugin("test.lookup", "Walker");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, std::type_index(typeid(Walker)));
  EXPECT_EQ(PluginRegistrar::get_plugin("test.lookup", "walker"), nullptr);
  EXPECT_EQ(PluginRegistrar::get_plugin("test.nothing", "Walker"), nullptr);
}

TEST(Ic, HandsItsArgumentsBack) {
  static_assert(std::is_void_v<decltype(ic())>);
  EXPECT_EQ(ic(5), 5);
  EXPECT_EQ(ic(1, std::string("a")), std::make_tuple(1, std::string("a")));
}

}  // namespace
}  // namespace velmora_qvx::sdk
