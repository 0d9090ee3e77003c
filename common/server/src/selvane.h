// The configuration tool's backend: work directories, file lists, downloads and uploads
// (selvane_files.cpp); apply, configuration id, API data and action lists
// (selvane_apply.cpp). Every client path is taken relative to the install path and
// confined to its area after symbolic links are resolved.
#pragma once

#include <string>

#include "webmc.h"

int selvane_make_work_directory(request* r, char* args, int len, char* out, int room);
int selvane_remove_work_directory(request* r, char* args, int len, char* out, int room);
int selvane_download_policy_list(request* r, char* args, int len, char* out, int room);
int selvane_download_config_list(request* r, char* args, int len, char* out, int room);
int selvane_download_file(request* r, char* args, int len, char* out, int room);
int selvane_upload_file(request* r, char* args, int len, char* out, int room);
int selvane_apply_config(request* r, char* args, int len, char* out, int room);
int selvane_get_configid(request* r, char* args, int len, char* out, int room);
int selvane_get_apidata(request* r, char* args, int len, char* out, int room);
int selvane_autoapply_actionlist(request* r, char* args, int len, char* out, int room);

// The area a client path may reach below the install path ("work/selvane", "etc").
struct SelvaneArea {
    const char* rel;
};
inline constexpr SelvaneArea kWorkArea{"work/selvane"};
inline constexpr SelvaneArea kPolicyArea{"etc"};

// Resolves install path + "/" + rel; the resolved path when it is the area or below it
// (whole components), else empty (the refusal logged).
std::string selvane_confine(const char* rel, SelvaneArea area);
