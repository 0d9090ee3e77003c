// Resource ids shared by menu.rc and the program.
#pragma once

#define MENU_ICON 201
#define MENU_HEADER_SMALL 301
#define MENU_HEADER_WIDE 302
#define MENU_MARKER 303
#define MENU_FOOTER 304
