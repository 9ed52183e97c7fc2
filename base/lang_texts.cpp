// Built-in English UI strings: one row per id, ascending. The language file
// overrides them id by id (lang_load); ids without a row have no built-in text.
#include "base/lang.h"

// The one source for both arrays below: each expansion passes a macro taking (id, text), so a row
// cannot reach one array and miss the other. A row must end in a backslash, except the last, and
// must not hold a "//" comment, since the joined lines would make it swallow every row after it.
// Commas inside a literal do not split the arguments. "\n" is a real line break, while "\\n" in
// 890 shows the user a backslash and an n. Row 1119 is a lone "%", which a printf-style call would
// take for an unfinished conversion.
#define LANG_BUILTIN_TEXTS(X) \
    X(101, "Gdn") \
    X(102, "Dgh") \
    X(103, "War") \
    X(104, "Brs") \
    X(105, "Eng") \
    X(106, "Scr") \
    X(107, "Rgr") \
    X(108, "Dru") \
    X(109, "Thf") \
    X(110, "Dar") \
    X(111, "Ele") \
    X(112, "Tmp") \
    X(113, "Mes") \
    X(114, "Chr") \
    X(115, "Nec") \
    X(116, "Rea") \
    X(117, "Rev") \
    X(118, "Her") \
    X(119, "Fbd") \
    X(120, "Spb") \
    X(121, "Hls") \
    X(122, "Slb") \
    X(123, "Ded") \
    X(124, "Wea") \
    X(125, "Mir") \
    X(126, "Scg") \
    X(127, "Ren") \
    X(133, "started") \
    X(134, "cancelled") \
    X(135, "cancelled time") \
    X(136, "clusters") \
    X(137, "hits") \
    X(141, "flanking") \
    X(142, "crit") \
    X(143, "total") \
    X(144, "min") \
    X(145, "average") \
    X(146, "max") \
    X(148, "overstack") \
    X(149, "No skills logged") \
    X(150, "removed") \
    X(151, "results") \
    X(152, "glance") \
    X(153, "miss") \
    X(200, "Self Stats") \
    X(205, "damage") \
    X(208, "healing") \
    X(226, "barrier") \
    X(240, "Self Skills") \
    X(313, "Disabled on out-of-party agents") \
    X(322, "No players in range") \
    X(342, "dps out") \
    X(344, "dps in") \
    X(346, "crit") \
    X(347, "ninety") \
    X(348, "fifty") \
    X(349, "moving") \
    X(350, "flank") \
    X(351, "cancel time") \
    X(355, "cleanse out") \
    X(356, "strip out") \
    X(357, "glance") \
    X(358, "evades") \
    X(359, "interrupts") \
    X(360, "misses") \
    X(361, "dodges") \
    X(365, "cleanse in") \
    X(366, "strip in") \
    X(367, "down time") \
    X(368, "cancel count") \
    X(369, "vs shield") \
    X(371, "blocks") \
    X(372, "absorbs") \
    X(373, "cleanse self") \
    X(378, "dps uptime") \
    X(379, "reduced") \
    X(380, "killed") \
    X(381, "downed") \
    X(382, "vs down") \
    X(383, "zeroes") \
    X(390, "Log") \
    X(398, "filter") \
    X(418, "Channel") \
    X(422, "lines") \
    X(423, "suppress logging") \
    X(426, "events") \
    X(427, "statechange") \
    X(428, "activation") \
    X(429, "buffremove") \
    X(430, "buffapply") \
    X(431, "buffdamage") \
    X(432, "buffheal") \
    X(433, "strikedamage") \
    X(434, "strikeheal") \
    X(436, "minion") \
    X(437, "defiancedamage") \
    X(438, "auto scroll") \
    X(439, "crowdcontrol") \
    X(450, "Metrics") \
    X(454, "Map ID") \
    X(455, "Map Level") \
    X(490, "Options") \
    X(491, "Other Windows") \
    X(493, "Interface") \
    X(506, "save boss logs") \
    X(507, "use npc name in save path") \
    X(522, "use guild in save path") \
    X(527, "use player name in save path") \
    X(531, "moving windows requires modifiers") \
    X(534, "clicking windows requires modifiers") \
    X(536, "Logging") \
    X(541, "esc closes windows") \
    X(542, "open") \
    X(544, "Style") \
    X(545, "Colours") \
    X(546, "Basic") \
    X(547, "Profession") \
    X(548, "Squad") \
    X(549, "Appearance") \
    X(590, "Area Buffs") \
    X(592, "use buff list name as title") \
    X(613, "time") \
    X(614, "Agent was removed") \
    X(631, "shield") \
    X(632, "strikes") \
    X(633, "strike total") \
    X(634, "tick total") \
    X(635, "cast time") \
    X(636, "reduced") \
    X(637, "kills") \
    X(638, "downs") \
    X(639, "shield damage") \
    X(640, "block") \
    X(641, "evade") \
    X(642, "absorb") \
    X(643, "zeroes") \
    X(662, "window padding") \
    X(663, "background") \
    X(667, "total") \
    X(668, "cleave") \
    X(669, "target") \
    X(670, "incoming") \
    X(671, "title bar") \
    X(672, "no history") \
    X(674, "max displayed") \
    X(675, "scroll bar") \
    X(676, "f") \
    X(678, "skills") \
    X(679, "targets") \
    X(680, "log") \
    X(681, "Extras") \
    X(682, "check for zeqfal updates") \
    X(685, "suppress combat floating text") \
    X(686, "combat time") \
    X(687, "sort by per second") \
    X(688, "Style") \
    X(689, "buffs") \
    X(690, "sort by vs target") \
    X(691, "Display") \
    X(692, "use subgroup for bar colour") \
    X(693, "@1 total, @2 per second, @3 share,\n@4 target total, @5 target per second, @6 target share") \
    X(694, "stats format") \
    X(696, "Data") \
    X(697, "default title") \
    X(698, "index numbers") \
    X(699, "profession text") \
    X(702, "window width") \
    X(703, "Damage") \
    X(704, "taken") \
    X(705, "use window style for title bar") \
    X(706, "@1 per second, @2 total, @3 target per second,\n@4 target total, @5 target name") \
    X(707, "title bar format") \
    X(708, "available") \
    X(709, "current") \
    X(713, "max name length") \
    X(715, "use advanced style options") \
    X(716, "Warning: modifying ImGui style\nmay not do what you want it to do.\nThis is unsupported and no layout\ncompatibility is guaranteed") \
    X(717, "Some colours are hardcoded and\ncannot be changed. Click on\nboxes to edit") \
    X(720, "use profession for name colour") \
    X(721, "use subgroup for name colour") \
    X(722, "sort by subgroup") \
    X(723, "Mem GW2") \
    X(724, "Mem zeq") \
    X(725, "Dist cbt") \
    X(726, "Dist ooc") \
    X(727, "Time cbt") \
    X(728, "Time ooc") \
    X(729, "detailed") \
    X(730, "Ext events dropped") \
    X(731, "slow world step while inactive") \
    X(732, "Simulation disabled") \
    X(733, "stats") \
    X(735, "Changes to default style will not\napply when set") \
    X(736, "history") \
    X(739, "Times downed") \
    X(740, "Time between downing") \
    X(741, "Times died") \
    X(742, "Time between dying") \
    X(743, "Resurrect activations") \
    X(744, "Resurrect time") \
    X(745, "Cleanses") \
    X(746, "Strips") \
    X(747, "Damage") \
    X(748, "Damage taken") \
    X(749, "exclude") \
    X(750, "Exclude events from calculation") \
    X(751, "excl") \
    X(752, "vs players") \
    X(753, "vs npcs") \
    X(754, "vs gadgets") \
    X(755, "from players") \
    X(756, "from npcs") \
    X(757, "from gadgets") \
    X(758, "Interface") \
    X(759, "Boss logging") \
    X(760, "UI/UX") \
    X(762, "Data display") \
    X(763, "Window style") \
    X(765, "Damage") \
    X(766, "Damage taken") \
    X(767, "always draw windows") \
    X(768, "squad join and leave") \
    X(769, "profession change") \
    X(770, "detail window") \
    X(771, "Options copied to detail windows") \
    X(772, "save wvw logs") \
    X(773, "minimum squad participants") \
    X(774, "maximum squad participants") \
    X(775, "WvW logging") \
    X(776, "Damage out") \
    X(777, "Damage in") \
    X(778, "minimum enemy players") \
    X(787, "build change") \
    X(788, "combat time") \
    X(791, "draw bars") \
    X(792, "subgroup") \
    X(802, "combat local") \
    X(803, "combat area (self)") \
    X(804, "combat area (squad)") \
    X(805, "engine") \
    X(806, "hide windows in combat") \
    X(807, "Client") \
    X(809, "fight history length") \
    X(810, "skip crash handler on build") \
    X(811, "font size") \
    X(812, "Custom font can be loaded by placing\nzeqfal_font.ttf in config folder.\nChanging size requires client restart") \
    X(814, "Logging folder") \
    X(817, "Additional boss IDs") \
    X(819, "apply") \
    X(820, "Keys") \
    X(821, "(not set)") \
    X(822, "modifier 1") \
    X(823, "modifier 2") \
    X(825, "ui hide") \
    X(826, "options") \
    X(827, "area stats") \
    X(828, "buffs") \
    X(829, "details") \
    X(830, "log to file") \
    X(831, "dodge uptime") \
    X(832, "Strips") \
    X(833, "Cleanses") \
    X(834, "/s") \
    X(835, "s") \
    X(836, "Position") \
    X(837, "Window position") \
    X(838, "screen relative position") \
    X(839, "top-left") \
    X(840, "top-right") \
    X(841, "bottom-left") \
    X(842, "bottom-right") \
    X(843, "x") \
    X(844, "y") \
    X(845, "window relative position") \
    X(846, "from window name") \
    X(847, "to this window corner") \
    X(848, "from anchor window corner") \
    X(855, "Distance to tag") \
    X(856, "Distance to tag") \
    X(857, "WvW") \
    X(858, "PvE") \
    X(860, "Current fight and normalized stats") \
    X(863, "Reset normalized stats on") \
    X(864, "Kills count") \
    X(865, "Kills count") \
    X(866, "Downs count") \
    X(867, "Downs count") \
    X(868, "use red names for players loading") \
    X(872, "only calculate last milliseconds") \
    X(873, "Appearance") \
    X(874, "self on top") \
    X(875, "hide self from list") \
    X(876, "AreaStats") \
    X(877, "BuffTable") \
    X(878, "Lists") \
    X(880, "draw damage graph on top") \
    X(881, "reset to default style") \
    X(882, "Defiance damage") \
    X(883, "Defiance damage") \
    X(884, "extension") \
    X(885, "shown name in options") \
    X(886, "manual") \
    X(887, "Unsupported, can't use shift. Hold modifiers to\nenable checkbox") \
    X(888, "highlight ping spikes") \
    X(889, "highlight map tick rate spikes") \
    X(890, "@1 frame rate, @2 ping, @3 map tick rate,\n@4 agent ticks, \\n new line") \
    X(891, "metric format") \
    X(892, "profession icons") \
    X(893, "subgroup average") \
    X(894, "max active stacks") \
    X(895, "1 target nominal") \
    X(896, "5 target nominal") \
    X(897, "10 target nominal") \
    X(898, "Shows an icon for each profession") \
    X(900, "Buffs in this list") \
    X(901, "buff list") \
    X(902, "limit in to nominal (maximum)") \
    X(904, "out") \
    X(905, "limit in to nominal (minimum)") \
    X(906, "Area Graphs") \
    X(907, "dps out") \
    X(908, "dps in") \
    X(909, "cleanse out") \
    X(910, "cleanse in") \
    X(911, "strip out") \
    X(912, "strip in") \
    X(913, "buff out") \
    X(914, "buff in") \
    X(915, "squad rows") \
    X(916, "max") \
    X(917, "timing") \
    X(918, "Graph time options") \
    X(919, "graphs") \
    X(920, "WvW") \
    X(921, "history memory limit") \
    X(922, "Fights") \
    X(923, "stride ms") \
    X(925, "minimum fight duration") \
    X(927, "Hide professions") \
    X(928, "unhide all") \
    X(929, "Graphs shown and their height share") \
    X(931, "Guardian") \
    X(932, "Warrior") \
    X(933, "Engineer") \
    X(934, "Ranger") \
    X(935, "Thief") \
    X(936, "Elementalist") \
    X(937, "Mesmer") \
    X(938, "Necromancer") \
    X(939, "Revenant") \
    X(940, "pixels per segment") \
    X(941, "rolling") \
    X(942, "Rolling keeps the newest range in view") \
    X(943, "non-selected transparency") \
    X(944, "non-highlighted transparency") \
    X(945, "auto select self") \
    X(946, "Buff of the buff graphs") \
    X(947, "buff select") \
    X(948, "List") \
    X(949, "don't change selected player colour") \
    X(950, "use unique player colours") \
    X(951, "Graphs") \
    X(953, "hostile") \
    X(954, "friendly") \
    X(955, "range") \
    X(958, "show hidden buffs") \
    X(960, "show target") \
    X(961, "dps out target") \
    X(962, "dps in target") \
    X(963, "subgroup average only") \
    X(964, "suppress all floating text") \
    X(965, "min/max line indicator") \
    X(966, "percent squad participants") \
    X(967, "Self Cast OnActivate") \
    X(968, "Enemy Cast OnActivate") \
    X(970, "strike") \
    X(971, "condition") \
    X(972, "stats format padding with spaces") \
    X(973, "map change") \
    X(974, "Downs damage contribution") \
    X(975, "Downs damage contribution") \
    X(977, "normalized stats") \
    X(978, "wvw inactivity timeout") \
    X(979, "Wbd") \
    X(980, "Bds") \
    X(981, "Mec") \
    X(982, "Unt") \
    X(983, "Spe") \
    X(984, "Cat") \
    X(985, "Vir") \
    X(986, "Har") \
    X(987, "Vin") \
    X(988, "as percentage of hits") \
    X(989, "as percentage polled") \
    X(990, "as volume applied") \
    X(991, "use hits taken") \
    X(992, "subgroup only") \
    X(993, "Extensions") \
    X(994, "Visibility is split between\nWvW and PvE") \
    X(995, "Area Stats") \
    X(996, "Area Buffs") \
    X(997, "Skip zeq crash handler when game\nbuild matches client") \
    X(998, "gadget") \
    X(999, "enabled") \
    X(1000, "add") \
    X(1001, "About") \
    X(1002, "h") \
    X(1003, "u") \
    X(1004, "v") \
    X(1005, "use hits boss") \
    X(1006, "close window") \
    X(1007, "save map logs") \
    X(1008, "Logs may be very large, expect high RAM usage") \
    X(1009, "Map logging") \
    X(1010, "disable map logs at launch") \
    X(1012, "Minions average") \
    X(1013, "Minions average") \
    X(1014, "self only") \
    X(1016, "max buff stacks (uptime)") \
    X(1017, "max buff generation") \
    X(1018, "i") \
    X(1019, "o") \
    X(1020, "avg all hits") \
    X(1021, "avg selected") \
    X(1022, "as volume on any") \
    X(1023, "as volume on squad") \
    X(1024, "as volume on subgroup") \
    X(1025, "a") \
    X(1026, "s") \
    X(1027, "g") \
    X(1028, "s") \
    X(1029, "b") \
    X(1030, "t") \
    X(1031, "l") \
    X(1032, "h") \
    X(1034, "filter name") \
    X(1037, "bar padding") \
    X(1039, "minions") \
    X(1040, "hide windows out of combat") \
    X(1041, "errors") \
    X(1042, "keep individual fights for self only") \
    X(1043, "high memory use, some history will be removed") \
    X(1044, "target bar") \
    X(1045, "cleave bar") \
    X(1046, "Bar of damage to all targets") \
    X(1047, "hide zero buff columns") \
    X(1048, "minion") \
    X(1051, "Unbind") \
    X(1052, "Try clearing browser cache if updating\nmanually and this message doesn't go away") \
    X(1054, "update and restart") \
    X(1055, "error") \
    X(1056, "check for extension updates") \
    X(1057, "/s") \
    X(1058, "units") \
    X(1059, "(m)") \
    X(1064, "Updating may fail or crash in chainload\nor external load environments") \
    X(1065, "sort by profession") \
    X(1066, "don't open crash log") \
    X(1067, "Combat time options") \
    X(1068, "reset defaults") \
    X(1075, "Drag") \
    X(1076, "self stats") \
    X(1077, "self skills") \
    X(1078, "metrics") \
    X(1079, "disconnected history time") \
    X(1080, "Seconds") \
    X(1081, "Minutes") \
    X(1082, "MBs") \
    X(1083, "hide nonessential pattern errors") \
    X(1084, "check for translation updates") \
    X(1085, "individual fight history length") \
    X(1086, "title bar in/out buttons") \
    X(1087, "title bar lists buttons") \
    X(1088, "title bar method buttons") \
    X(1089, "If supported by the extension") \
    X(1090, "sort match window") \
    X(1091, "Extension Windows") \
    X(1092, "Number shown in the title bar,\nmust be lower than this window's") \
    X(1093, "also match scroll") \
    X(1094, "Also follow that window's scroll position") \
    X(1095, "hide header row") \
    X(1098, "use this buff list") \
    X(1099, "Dodge") \
    X(1100, "Defiance Damage") \
    X(1101, "Weapon Stow") \
    X(1102, "Weapon Draw") \
    X(1103, "Generic Block") \
    X(1104, "Generic Damage") \
    X(1105, "Generic Kill") \
    X(1106, "Generic Down") \
    X(1107, "Generic Evade") \
    X(1108, "Generic Interrupt") \
    X(1109, "Generic Absorb") \
    X(1110, "Generic Miss") \
    X(1112, "@5 target name, @6 column sum") \
    X(1113, "Kills damage contribution") \
    X(1114, "Kills damage contribution") \
    X(1115, "Resurrect activations") \
    X(1116, "Resurrect time") \
    X(1117, "Damage since 2 seconds before target dropped below full health") \
    X(1118, "Damage while target was down") \
    X(1119, "%") \
    X(1120, "Contribution damage ratio") \
    X(1121, "Contribution damage ratio") \
    X(1122, "Sum of damage contributions divided by total damage") \
    X(1123, "Uses averaged location of all squadmembers when no tag present") \
    X(1124, "anonymous mode") \
    X(1125, "Hides names of other players") \
    X(1126, "combine bars across windows") \
    X(1127, "Bars share one scale across windows") \
    X(1128, "window minimum height") \
    X(1129, "title align") \
    X(1130, "allow focus") \
    X(1131, "Generic Knockdown") \
    X(1132, "Generic Knockback and Pull") \
    X(1133, "Generic Float") \
    X(1134, "Generic Launch") \
    X(1135, "Generic Water Float and Sink") \
    X(1136, "Generic Control Effect From Buff") \
    X(1137, "Crowd control count") \
    X(1138, "Crowd control count") \
    X(1139, "Sum of loss-of-control effects. Excludes defiant, defiance bars, and blocked") \
    X(1140, "Counts finishing hit only") \
    X(1141, "Counts finishing hit only") \
    X(1142, "cc count") \
    X(1143, "cc duration") \
    X(1144, "Damage to defiance bars only. Excludes loss-of-control effects") \
    X(1145, "Duration disabled") \
    X(1146, "Duration disabled") \
    X(1147, "Sum of loss-of-control effect duration, in milliseconds. Does not adjust for stunbreak") \
    X(1148, "Normalized") \
    X(1149, "Current fight") \
    X(1151, "Recovered ratio") \
    X(1152, "Recovered ratio") \
    X(1153, "Ratio of disable duration recovered by stunbreaks") \
    X(1154, "Generic Stagger") \
    X(1155, "Using shared ImGui context, style\noptions not managed") \
    X(1156, "s/s") \
    X(1157, "use squad for combat duration") \
    X(1158, "historical") \
    X(1160, "group") \
    X(1161, "buff distribution") \
    X(1162, "d") \
    X(1163, "current") \
    X(1164, "group history") \
    X(1165, "last ms") \
    X(1166, "PvE") \
    X(1167, "use subgroup for player colours") \
    X(1169, "use profession for player colours") \
    X(1170, "p") \
    X(1171, "s") \
    X(1172, "u") \
    X(1173, "full time range") \
    X(1174, "f") \
    X(1175, "rolling time range") \
    X(1176, "r") \
    X(1177, "filter") \
    X(1178, "Hide subgroups") \
    X(1179, "Ignore active flag when calculating buff stats") \
    X(1180, "Exclude events from calculation") \
    X(1181, "Exclude events from calculation") \
    X(1182, "ignore logs shorter than") \
    X(1183, "Current fight damage stats use different title bar variables") \
    X(1184, "Format") \
    X(1185, "normalized") \
    X(1186, "replace player with account name") \
    X(1187, "Set to -1 to hide") \
    X(1188, "Default bosses include raids (NM+CM), strikes (NM+CM),\nand fractals (CM)") \
    X(1189, "Removes bottom of the list") \
    X(1190, "Downs strips contribution") \
    X(1191, "Downs strips contribution") \
    X(1192, "Strips since 2 seconds before target dropped below full health") \
    X(1193, "New instances of bosses only, does not affect bosses already spawned") \
    X(1194, "Downs crowd control contribution") \
    X(1195, "Downs crowd control contribution") \
    X(1196, "Crowd control count since 2 seconds before target dropped below full health") \
    X(1197, "players") \
    X(1198, "Number shown in the Area Stats title bar") \
    X(1199, "ignore wvw conditions for history") \
    X(1200, "Requires player vs player damage") \
    X(1201, "Calculate as uptime percentage instead of average")

// Turns a row into a braced initialiser followed by a comma, so X(101, "Gdn") becomes {101,
// "Gdn"}, and the comma after the last row is one that C++ allows. The braces also guard the id: a
// constant that does not fit uint16_t, such as 70000, is a narrowing conversion and does not
// compile, so an id cannot wrap round to a small valid one. The macro is undefined straight after
// its single use, which leaves the name free for the rest of the file.
#define LANG_ROW(id, text) {id, text},
// Packed by row, not indexed by id: element 0 is id 101, and because 128 to 132 have no row,
// element 27 is id 133. Code that walks it must read the id member. The texts are string literals
// with static storage, so a pointer taken from here must never be freed, and equal texts such as
// 703 and 747 may share one address, so a pointer does not identify an id. The extern declaration
// in base/lang.h is what gives this const array external linkage; without that include other
// source files could not link to it.
const lang_builtin lang_builtin_texts[] = {LANG_BUILTIN_TEXTS(LANG_ROW)};
#undef LANG_ROW

// Needed because the header declares the array without a size, so sizeof cannot be applied to it
// in other source files. With 8-byte pointers a row takes 16 bytes (2 for the id, 6 of padding, 8
// for the pointer), and 9296 / 16 gives 581. The value follows the list by itself when rows are
// added or removed, while lang_builtin_total is a number typed by hand; the last assertion in this
// file keeps the two equal. It is a constant, so it can be read before any dynamic initialisation
// has run.
const uint32_t lang_builtin_count = sizeof(lang_builtin_texts) / sizeof(lang_builtin_texts[0]);

// Compile-time check of the table's shape: ids ascending (so unique) and within
// the table.
static constexpr uint16_t lang_builtin_ids[] = {
#define LANG_ID(id, text) id,
    LANG_BUILTIN_TEXTS(LANG_ID)
#undef LANG_ID
};

// Runs in the compiler, through the assertion below, and costs nothing at run time. It walks the
// separate id array because lang_builtin_texts is const but not constexpr, and the members of such
// a struct array cannot be read in a constant expression. Both arrays expand the same list in the
// same order, so what is proved for the ids holds for the table's rows too. The texts themselves
// are not examined: an empty or misspelt one passes.
static constexpr bool lang_builtin_ids_valid() {
    // Starts below every permitted id, so the first row passes the order test without a special
    // case: 101 is compared with 0. The start value also makes an id of 0 fail at once, in keeping
    // with the unused entry 0 of lang_table. The variable is wider than the uint16_t ids and
    // unsigned like them, so the comparisons in the loop neither truncate a value nor change its
    // sign.
    uint32_t previous = 0;
    // Visits the ids in the order in which the rows are written, which is the order of the table.
    // Nothing is sorted first, so a row put in the wrong place is found even when its id is
    // otherwise unique and in range. The loop knows nothing about which ids ought to exist: gaps
    // such as 153 to 200 are normal, and a row may be added in a gap without touching the bounds
    // in base/lang.h.
    for (uint16_t id : lang_builtin_ids) {
        // The first bad row ends the check. "<=" rather than "<" is what rejects duplicates: a
        // second 703 after 703 fails, as does 704 after 705, while 133 after 127 passes. The two
        // bounds protect indexing by id: lang_table holds 1202 pointers, so 1201 is its last index
        // and an id of 1202 would address memory past the end. A new id above 1201 therefore needs
        // lang_builtin_last and lang_table_size raised together, along with the byte size asserted
        // for lang_table, which is 1202 * 8 = 9616 now.
        if (id <= previous || id < lang_builtin_first || id > lang_builtin_last) return false;
        // Reached only by an id that passed, so previous is also the highest id seen so far. That
        // is why comparing neighbours is enough: if each id is greater than the one before it, it
        // is greater than all earlier ones, and no second loop is needed to look for duplicates
        // further back. Without this step each id would be compared with 0, and both repeated and
        // misplaced rows would pass.
        previous = id;
    }
    // Means order, uniqueness and range hold for the rows that are present. It says nothing about
    // how many there are: with row 724 deleted, 723 is followed by 725, which still ascends, and
    // the result is still true. The row count assertion covers that case, so the two checks are
    // needed together.
    return true;
}
// Must stand after the function's body, because a constexpr function can be evaluated in a
// constant expression only once it is defined. When it fails, the message does not name the row;
// look at the rows just edited for an id that is not above its upper neighbour, or that lies
// outside 101 to 1201. Stopping the build here matters because a duplicate would otherwise compile
// quietly, with two texts claiming one id.
static_assert(lang_builtin_ids_valid(), "built-in UI string ids must ascend within the table");
// Catches a row lost or added by accident, which the order check accepts. The ids take 2 bytes
// each, so 1162 / 2 gives 581; deleting one row gives 580 and stops the build. Counting the ids
// counts the texts as well, since both arrays come from the one list. Whoever adds or removes a
// row on purpose must change lang_builtin_total in base/lang.h in the same edit, which also keeps
// that constant fit for sizing anything that has one entry per built-in row.
static_assert(sizeof(lang_builtin_ids) / sizeof(lang_builtin_ids[0]) == lang_builtin_total,
              "built-in UI string count");
