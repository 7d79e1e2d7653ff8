/*
 * Builds a one-hinge model from XML held in memory, steps it for 0.2 simulated seconds and checks
 * that the joint has moved without passing the mirror image of its start angle.
 */
#include <gtest/gtest.h>
#include <mujoco/mujoco.h>

#include <array>
#include <cstring>
#include <memory>

// A pendulum released from 0.5 rad swings towards the bottom under gravity.
TEST(Mujoco, PendulumModelLoadsStepsAndMoves) {
  constexpr const char* kXml = R"(
<mujoco>
  <option timestep="0.002" gravity="0 0 -9.81"/>
  <worldbody>
    <body name="bob" pos="0 0 1">
      <joint name="hinge" type="hinge" axis="0 1 0"/>
      <geom type="capsule" fromto="0 0 0 0 0 -0.5" size="0.02" mass="1"/>
    </body>
  </worldbody>
</mujoco>)";
  std::array<char, 1000> error{};
  // The virtual file system is large; keep it off the stack.
  auto vfs = std::make_unique<mjVFS>();
  mj_defaultVFS(vfs.get());
  const int size = static_cast<int>(std::strlen(kXml));
  ASSERT_EQ(mj_makeEmptyFileVFS(vfs.get(), "pendulum.xml", size), 0);
  std::memcpy(vfs->filedata[mj_findFileVFS(vfs.get(), "pendulum.xml")], kXml, size);
  mjModel* model =
      mj_loadXML("pendulum.xml", vfs.get(), error.data(), static_cast<int>(error.size()));
  // The model is already compiled, so the file system is released before the assertion that may
  // leave the test early.
  mj_deleteVFS(vfs.get());
  ASSERT_NE(model, nullptr) << error.data();
  mjData* data = mj_makeData(model);
  const int hinge = mj_name2id(model, mjOBJ_JOINT, "hinge");
  ASSERT_GE(hinge, 0);
  data->qpos[model->jnt_qposadr[hinge]] = 0.5;
  // 100 steps of 0.002 s cover 0.2 s, which is less than the quarter period of this rod, about
  // 0.29 s.
  for (int i = 0; i < 100; ++i) mj_step(model, data);
  const double q = data->qpos[model->jnt_qposadr[hinge]];
  EXPECT_LT(q, 0.5);
  EXPECT_GT(q, -0.5);
  mj_deleteData(data);
  mj_deleteModel(model);
}
