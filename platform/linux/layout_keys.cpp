/*
 * Turns a printable ASCII character into the evdev key and Shift state that type it on a US
 * keyboard. The table is ordered by character code, so a lookup is a subtraction and an index; an
 * entry moved, added or dropped would shift the characters after it. The lookup checks the range
 * first, copies the entry, then fills in the Caps Lock flag, which the table leaves at its
 * default. Nothing is kept between calls.
 */
#include "platform/linux/layout_keys.hpp"

#include <linux/input-event-codes.h>

#include <array>

namespace mirevo::platform {
namespace {

// Printable ASCII (0x20 to 0x7E) on a US keyboard.
constexpr std::array<KeyStroke, 95> kUsAscii{{
    {KEY_SPACE, false},      {KEY_1, true},          {KEY_APOSTROPHE, true}, {KEY_3, true},
    {KEY_4, true},           {KEY_5, true},          {KEY_7, true},          {KEY_APOSTROPHE, false},
    {KEY_9, true},           {KEY_0, true},          {KEY_8, true},          {KEY_EQUAL, true},
    {KEY_COMMA, false},      {KEY_MINUS, false},     {KEY_DOT, false},       {KEY_SLASH, false},
    {KEY_0, false},          {KEY_1, false},         {KEY_2, false},         {KEY_3, false},
    {KEY_4, false},          {KEY_5, false},         {KEY_6, false},         {KEY_7, false},
    {KEY_8, false},          {KEY_9, false},         {KEY_SEMICOLON, true},  {KEY_SEMICOLON, false},
    {KEY_COMMA, true},       {KEY_EQUAL, false},     {KEY_DOT, true},        {KEY_SLASH, true},
    {KEY_2, true},           {KEY_A, true},          {KEY_B, true},          {KEY_C, true},
    {KEY_D, true},           {KEY_E, true},          {KEY_F, true},          {KEY_G, true},
    {KEY_H, true},           {KEY_I, true},          {KEY_J, true},          {KEY_K, true},
    {KEY_L, true},           {KEY_M, true},          {KEY_N, true},          {KEY_O, true},
    {KEY_P, true},           {KEY_Q, true},          {KEY_R, true},          {KEY_S, true},
    {KEY_T, true},           {KEY_U, true},          {KEY_V, true},          {KEY_W, true},
    {KEY_X, true},           {KEY_Y, true},          {KEY_Z, true},          {KEY_LEFTBRACE, false},
    {KEY_BACKSLASH, false},  {KEY_RIGHTBRACE, false}, {KEY_6, true},         {KEY_MINUS, true},
    {KEY_GRAVE, false},      {KEY_A, false},         {KEY_B, false},         {KEY_C, false},
    {KEY_D, false},          {KEY_E, false},         {KEY_F, false},         {KEY_G, false},
    {KEY_H, false},          {KEY_I, false},         {KEY_J, false},         {KEY_K, false},
    {KEY_L, false},          {KEY_M, false},         {KEY_N, false},         {KEY_O, false},
    {KEY_P, false},          {KEY_Q, false},         {KEY_R, false},         {KEY_S, false},
    {KEY_T, false},          {KEY_U, false},         {KEY_V, false},         {KEY_W, false},
    {KEY_X, false},          {KEY_Y, false},         {KEY_Z, false},         {KEY_LEFTBRACE, true},
    {KEY_BACKSLASH, true},   {KEY_RIGHTBRACE, true}, {KEY_GRAVE, true},
}};

class UsLayoutKeys final : public LayoutKeys {
public:
    std::optional<KeyStroke> key_for(char32_t c) override {
        // Keeps the index below within 0 to 94. Newline, tab, DEL and all non-ASCII characters get
        // no key.
        if (c < 0x20 || c > 0x7E) return std::nullopt;
        // A copy, because the table is constant and `caps` is still to be set. For example 'A' is
        // 0x41, so index 33: KEY_A with Shift.
        KeyStroke stroke = kUsAscii[c - 0x20];
        // Both cases of a letter count, as they share a key: 'a' and 'A' are true, while '1' and
        // '!' are false because Caps Lock leaves digits and punctuation alone.
        stroke.caps = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        return stroke;
    }
};

}  // namespace

std::unique_ptr<LayoutKeys> us_layout_keys() { return std::make_unique<UsLayoutKeys>(); }

}  // namespace mirevo::platform
