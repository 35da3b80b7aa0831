#include "installer/src/elevated/task.h"

#include <gtest/gtest.h>

namespace installer {
namespace {

Task sample_task() {
  Task t;
  t.ops.push_back(Op{Op::Place{"/tmp/m.bin", "/opt/models/m.bin", std::nullopt, true}});
  t.ops.push_back(Op{Op::Keys{"/Library/Q", "alice:staff", {{"openai", "sk-1"}, {"anthropic", "sk-\"2\""}}}});
  t.ops.push_back(Op{Op::Apt{{"/tmp/a.deb", "/tmp/b.deb"}}});
  t.ops.push_back(Op{Op::Run{{"/usr/bin/true", "x y"}}});
  return t;
}

TEST(TaskJson, IsCompactWithTheTagFirstEveryFieldInOrderAndKeysSortedByProvider) {
  EXPECT_EQ(write_task_json(sample_task()),
            R"({"ops":[{"op":"place","src":"/tmp/m.bin","dest":"/opt/models/m.bin","owner":null,"movable":true},)"
            R"({"op":"keys","dir":"/Library/Q","owner":"alice:staff","keys":{"anthropic":"sk-\"2\"","openai":"sk-1"}},)"
            R"({"op":"apt","debs":["/tmp/a.deb","/tmp/b.deb"]},{"op":"run","argv":["/usr/bin/true","x y"]}]})");
  EXPECT_EQ(write_task_json(Task{}), R"({"ops":[]})");
}

TEST(TaskJson, ReadsBackWhatItWrote) {
  const Task t = sample_task();
  auto back = read_task(write_task_json(t));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, t);
}

TEST(ReadTask, TakesMembersInAnyOrderUnknownMembersDefaultsAndArrayForms) {
  struct Case {
    const char* text;
    Op op;
  } cases[] = {
      {R"({"ops":[{"dest":"/b","extra":[1,{"x":null}],"src":"/a","op":"place"}]})",
       Op{Op::Place{"/a", "/b", std::nullopt, false}}},
      {R"({"ops":[{"op":"place","src":"/a","dest":"/b","owner":"root","movable":true}]})",
       Op{Op::Place{"/a", "/b", "root", true}}},
      {R"({"ops":[{"op":"keys","dir":"/k","keys":{"xai":"1","openai":"2","xai":"3"}}]})",
       Op{Op::Keys{"/k", std::nullopt, {{"openai", "2"}, {"xai", "3"}}}}},
      {R"([[["place","/a","/b"]]])", Op{Op::Place{"/a", "/b", std::nullopt, false}}},
      {R"({"ops":[["place","/a","/b",null,true]]})", Op{Op::Place{"/a", "/b", std::nullopt, true}}},
      {R"({"ops":[["apt",["/x.deb"]]]})", Op{Op::Apt{{"/x.deb"}}}},
      {" {\"ops\":[{\"argv\":[\"ls\"],\"op\":\"run\"}]}\n", Op{Op::Run{{"ls"}}}},
  };
  for (const auto& c : cases) {
    auto t = read_task(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    ASSERT_EQ(t->ops.size(), 1u) << c.text;
    EXPECT_EQ(t->ops[0], c.op) << c.text;
  }
}

TEST(ReadTask, RefusesWhatIsNotATaskNamingTheFault) {
  struct Case {
    const char* text;
    const char* message_starts;
  } cases[] = {
      {R"({})", "missing field `ops`"},
      {R"({"ops":[{"op":"place","src":"/a"}]})", "missing field `dest`"},
      {R"({"ops":[{"src":"/a","dest":"/b"}]})", "missing field `op`"},
      {R"({"ops":[{"op":"keys","dir":"/k"}]})", "missing field `keys`"},
      {R"({"ops":[{"op":"apt"}]})", "missing field `debs`"},
      {R"({"ops":[{"op":"run"}]})", "missing field `argv`"},
      {R"({"ops":[{"op":"copy","src":"/a","dest":"/b"}]})",
       "unknown variant `copy`, expected one of `keys`, `place`, `apt`, `run`"},
      {R"({"ops":[{"op":"place","op":"place","src":"/a","dest":"/b"}]})", "duplicate field `op`"},
      {R"({"ops":[{"op":"place","src":"/a","src":"/c","dest":"/b"}]})", "duplicate field `src`"},
      {R"({"ops":[],"ops":[]})", "duplicate field `ops`"},
      {R"({"ops":[{"op":"place","src":"/a","dest":"/b","movable":"yes"}]})",
       "invalid type: string, expected a boolean"},
      {R"({"ops":[{"op":"keys","dir":"/k","keys":{"openai":1}}]})", "invalid type: integer `1`, expected a string"},
      {R"({"ops":[{"op":7}]})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"ops":{}})", "invalid type: map, expected a sequence"},
      {R"({"ops":["place"]})", "invalid type: string, expected internally tagged enum Op"},
      {R"({"ops":[["place","/a"]]})", "invalid length 2, expected struct variant Op::Place with 5 elements"},
      {R"({"ops":[[]]})", "invalid length 0"},
      {R"([])", "invalid length 0, expected struct Task with 1 elements"},
      {R"("ops")", "invalid type: string, expected struct Task"},
      {R"({"ops":[]} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto t = read_task(c.text);
    ASSERT_FALSE(t.ok()) << c.text;
    EXPECT_TRUE(t.error().starts_with(c.message_starts)) << c.text << " gave " << t.error();
  }
}

TEST(ReadTask, PlacesAFaultInsideAnOperationWhereItStandsInTheWholeText) {
  auto t = read_task("{\"ops\":[\n  {\"op\":\"place\",\"src\":\"/a\",\"movable\":1,\"dest\":\"/b\"}]}");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), "invalid type: integer `1`, expected a boolean at line 2 column 38");
}

}  // namespace
}  // namespace installer
