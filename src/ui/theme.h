#pragma once

#include <QColor>
#include <QFont>
#include <QString>

// The look: twenty colour names, five font names, and the one application style sheet.
namespace vek::theme {

inline constexpr const char* CANVAS = "#0b0e11";
inline constexpr const char* CARD = "#1e2329";
inline constexpr const char* ELEVATED = "#2b3139";
inline constexpr const char* HAIRLINE = "#2b3139";
inline constexpr const char* PRIMARY = "#FCD535";
inline constexpr const char* PRIMARY_ACTIVE = "#f0b90b";
inline constexpr const char* ON_PRIMARY = "#181a20";
inline constexpr const char* TEXT = "#eaecef";
inline constexpr const char* MUTED = "#707a8a";
inline constexpr const char* MUTED_STRONG = "#929aa5";
inline constexpr const char* SUCCESS = "#0ecb81";
inline constexpr const char* DANGER = "#f6465d";
inline constexpr const char* WARNING = "#f0b90b";
inline constexpr const char* INFO = "#3b82f6";
inline constexpr const char* NOTE_BG = "#12203a";
inline constexpr const char* NOTE_BORDER = "#1e3a5f";
inline constexpr const char* NOTE_TEXT = "#93b4e8";
inline constexpr const char* DANGER_BG = "#2a1417";
inline constexpr const char* DANGER_BORDER = "#5c2029";
inline constexpr const char* DANGER_TEXT = "#f6a1ab";

// Hover fill of secondary buttons and option-menu arrows; deliberately not a theme name.
inline constexpr const char* SECONDARY_HOVER = "#3a424d";

struct FontFace {
  const char* family;
  int size;  // logical pixels
  bool bold;
};

inline constexpr FontFace FONT{"Segoe UI", 13, false};
inline constexpr FontFace FONT_SM{"Segoe UI", 11, false};
inline constexpr FontFace FONT_LG{"Segoe UI", 15, true};
inline constexpr FontFace FONT_XL{"Segoe UI", 24, true};
inline constexpr FontFace MONO{"Consolas", 11, false};
// Faces written at their places of use: the brand, and titles inside cards and boxes.
inline constexpr FontFace BRAND_FONT{"Segoe UI", 14, true};
inline constexpr FontFace CARD_TITLE_FONT{"Segoe UI", 13, true};

QFont font(const FontFace& face);
QColor color(const char* name);

// The application style sheet, built from the names above.
QString style_sheet();

// Puts the application into its dark look; call once before any control exists.
void install();

}  // namespace vek::theme
