// The records written back out: every field as a member in byte order of the keys,
// none as null, compact text with only the required escapes.

#include "core/preset/record_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/preset/record_reader.hpp"
#include "core/preset/snapshot.hpp"
#include "core/preset/widget.hpp"

namespace mirevo {
namespace {

// Reads the text as a T and writes the record back with `write`. A text that does not read comes
// back as a string beginning with "refused: ", so the case fails by comparison and shows the
// reason. The cases are built before any test body runs, where an assertion would have no test to
// fail.
template <class T, class Write>
std::string rewritten(std::string_view text, Write write) {
  auto value = read_whole(text, read_as<T>);
  if (!value) return "refused: " + value.error().what;
  return write_json_text(write(*value));
}

// Carries finished text on both sides, since the records have different types and writers and
// could not share one parameter type otherwise.
struct WriteCase {
  const char* name;
  std::string written;   // what the writer produced from the input
  std::string expected;
};

class Writers : public ::testing::TestWithParam<WriteCase> {};

// Compares the exact text and not parsed values, because the order of keys, the escapes and the
// form of numbers are what is being checked.
TEST_P(Writers, WriteEveryFieldInKeyOrder) { EXPECT_EQ(GetParam().written, GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Records, Writers,
    ::testing::Values(
        WriteCase{"minimal_snapshot", rewritten<Snapshot>(R"({"library":[]})", snapshot_json),
                  R"({"action_icons":{},"action_palette":[],"active_id":null,"browse_supported":false,)"
                  R"("can_save":false,"copied_id":null,"document":null,"editing_id":null,"error":null,"fills":[],)"
                  R"("library":[],"macros":[],"palette":[],"response":0,"result":null})"},
        WriteCase{"catalogue_written_only_when_held",
                  rewritten<Snapshot>(R"({"library":[],"editor_catalog":{"z":1,"a":[2]},"response":18446744073709551615})",
                                      snapshot_json),
                  R"({"action_icons":{},"action_palette":[],"active_id":null,"browse_supported":false,)"
                  R"("can_save":false,"copied_id":null,"document":null,"editing_id":null,"editor_catalog":{"a":[2],"z":1},)"
                  R"("error":null,"fills":[],"library":[],"macros":[],"palette":[],"response":18446744073709551615,"result":null})"},
        WriteCase{"minimal_widget", rewritten<Widget>(R"({"id":"w","label":"L","col":0,"row":0,"cols":1,"rows":1})", widget_json),
                  R"({"can_delete":null,"can_duplicate":null,"can_rotate":null,"caption":null,"col":0,"cols":1,)"
                  R"("fill_rgb":null,"glyphs":[],"icon":null,"id":"w","ink_rgb":null,"key":null,"label":"L",)"
                  R"("min_cols":null,"min_rows":null,"mouse_buttons":null,"picture":null,"row":0,"rows":1,"tools":[],"type":null})"},
        WriteCase{"full_widget",
                  rewritten<Widget>(R"(["w","L",1,2,3,4,"KEY","c","i","p",[["g",null]],16711680,255,["left"],false,true,true,)"
                                    R"(["A","S",[4],233,["macro","m"],true,"none","f",false],1,2,[["t","T","ti",true,false,true]]])",
                                    widget_json),
                  R"({"can_delete":false,"can_duplicate":true,"can_rotate":true,"caption":"c","col":1,"cols":3,)"
                  R"("fill_rgb":16711680,"glyphs":[{"icon":"g","text":null}],"icon":"i","id":"w","ink_rgb":255,)"
                  R"("key":{"action":{"kind":"macro","target":"m"},"consumer_usage":233,"fill":"f","icon":"none",)"
                  R"("keyboard":true,"label":"A","shortcut":"S","show_label":false,"usages":[4]},"label":"L",)"
                  R"("min_cols":1,"min_rows":2,"mouse_buttons":["left"],"picture":"p","row":2,"rows":4,)"
                  R"("tools":[{"active":false,"enabled":true,"icon":"ti","id":"t","label":"T","locked":true}],"type":"KEY"})"},
        WriteCase{"description_action",
                  rewritten<KeyAction>(R"({"title":"T","text":"x","kind":"description"})", key_action_json),
                  R"({"kind":"description","text":"x","title":"T"})"},
        WriteCase{"preset_action", rewritten<KeyAction>(R"(["preset","p1"])", key_action_json),
                  R"({"kind":"preset","target":"p1"})"},
        WriteCase{"interaction",
                  write_json_text(interaction_json(*read_interaction(R"([3,"w1",[1,2,3,4],true,false,null])"))),
                  R"({"from_mac":false,"ghost":{"col":1,"cols":3,"row":2,"rows":4},"hovered":null,"revision":3,"selected":"w1","valid":true})"},
        WriteCase{"document",
                  rewritten<Document>(R"({"widgets":[],"rows":2,"columns":4,"revision":9,"id":"p",)"
                                      R"("preset_settings":{"b":[1.5,-2],"a":null},"blocked":[[0,1,2,3]]})",
                                      document_json),
                  R"({"blocked":[{"col":0,"cols":2,"row":1,"rows":3}],"can_redo":false,"can_reset":false,"can_undo":false,)"
                  R"("canvas_artwork_version":null,"canvas_background":null,"canvas_dark":null,"canvas_preview":null,)"
                  R"("columns":4,"dirty":false,"feedback":null,"id":"p","preset_settings":{"a":null,"b":[1.5,-2]},)"
                  R"("revision":9,"rows":2,"widgets":[]})"},
        WriteCase{"palette_item", rewritten<PaletteItem>(R"(["KEY","Key","k",null,null,null])", palette_item_json),
                  R"({"action":null,"cols":null,"icon":"k","label":"Key","rows":null,"type":"KEY"})"},
        WriteCase{"summary_and_target",
                  rewritten<Snapshot>(R"({"library":[["p","P",null,"pic"]],"macros":[["m","M"]],"fills":["a"],)"
                                      R"("action_icons":{"z":"1","a":"2"}})",
                                      [](const Snapshot& s) {
                                        // Gathers four results from one snapshot, so the small
                                        // writers are checked alone and next to the parts of the
                                        // whole one. The icons go in as z, a and come out as a, z,
                                        // while the fills are a list and keep their order.
                                        return nlohmann::json::array({preset_summary_json(s.library[0]),
                                                                      action_target_json(s.macros[0]),
                                                                      snapshot_json(s)["action_icons"], snapshot_json(s)["fills"]});
                                      }),
                  R"([{"icon":null,"id":"p","name":"P","picture":"pic"},{"id":"m","name":"M"},{"a":"2","z":"1"},["a"]])"},
        WriteCase{"escapes",
                  rewritten<ActionTarget>(R"({"id":"q\"b\\s\/\u0001\u001f\n\t\b\f\r\u00e9\u007f\ud83d\ude00","name":""})",
                                          action_target_json),
                  "{\"id\":\"q\\\"b\\\\s/\\u0001\\u001f\\n\\t\\b\\f\\r\xC3\xA9\x7F\xF0\x9F\x98\x80\",\"name\":\"\"}"},
        WriteCase{"opaque_numbers",
                  rewritten<Snapshot>(R"({"library":[],"editor_catalog":[18446744073709551615,-9223372036854775808,1e2,0.1,-0]})",
                                      [](const Snapshot& s) { return *s.editor_catalog; }),
                  "[18446744073709551615,-9223372036854775808,100.0,0.1,0]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A snapshot that uses every record and field.
const char* const full_snapshot = R"({
  "library":[{"id":"p1","name":"Desk","icon":"star","picture":"data:image/png;base64,AA=="},{"id":"p2","name":"Game"}],
  "macros":[{"id":"m1","name":"Mute"}],
  "document":{"id":"p1","revision":12,"columns":8,"rows":4,
    "widgets":[
      {"id":"w1","label":"Key","col":0,"row":1,"cols":2,"rows":1,"type":"KEY","glyphs":[{"text":"A"},{}],
       "key":{"label":"A","shortcut":"Ctrl+A","usages":[4,224],"consumer_usage":233,
              "action":{"target":"p2","kind":"preset"},"keyboard":true,"icon":"","fill":"blue","show_label":true}},
      ["w2","Pad",2,0,4,3,"TRACKPAD",null,null,null,[],1,2,["left","right"],false,null,true,null,2,2,
       [{"id":"t","label":"T","icon":"i","enabled":true,"active":true,"locked":false}]]],
    "canvas_preview":"data:image/png;base64,CC==","canvas_background":1118481,"canvas_dark":true,
    "canvas_artwork_version":3,"preset_settings":{"name":"Desk","volume":{"up":"0x80"}},
    "can_undo":true,"blocked":[{"col":0,"row":3,"cols":8,"rows":1}],"feedback":[1,2.5,"x",null,false],"dirty":true},
  "error":"oops","can_save":true,"browse_supported":true,"result":"applied","response":7,
  "active_id":"p1","editing_id":"p1","copied_id":null,
  "palette":[{"type":"KEY","label":"Key","icon":"k","cols":1,"rows":1}],
  "action_palette":[{"type":"KEY","label":"Macro","icon":"m","action":"macro"}],
  "fills":["solid","glass"],"action_icons":{"mute":"data:image/png;base64,AA=="},
  "editor_catalog":{"keys":[{"id":"a","usage":4}],"limits":{"label":40}},
  "unknown":{"skipped":[true]}
})";

// Checks that nothing is lost between reader and writer. The input mixes both forms, with widget
// w1 as an object and w2 as an array; the writer knows only the object form, so the second reading
// takes another path to the same record.
TEST(Writers, WrittenSnapshotReadsBackAsTheSameRecord) {
  auto first = read_snapshot(full_snapshot);
  ASSERT_TRUE(first) << first.error().what;
  const std::string text = write_json_text(snapshot_json(*first));
  auto second = read_snapshot(text);
  ASSERT_TRUE(second) << second.error().what;
  // Compares records, because the two texts differ in order, white space and the members that were
  // left out.
  EXPECT_EQ(*second, *first);
  // Writing the second record must give the same bytes again, so the written form is stable and
  // two equal records can be compared as text.
  EXPECT_EQ(write_json_text(snapshot_json(*second)), text);
  // Members the reader does not know are skipped on reading, so there is nothing left of them to
  // write.
  EXPECT_EQ(text.find("unknown"), std::string::npos);
  // This works only while no string in the input contains a space or a line break; one name with a
  // space in it would fail here although the text is compact.
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
}

}  // namespace
}  // namespace mirevo
