// The analysis settings: built-in defaults, then "vudod_analyze.conf", with the system
// durations turned into sample counts at the monitor interval.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct process_setting {
    int32_t defunct_valid, defunct_count, memleak_valid, memleak_count;
    double memleak_rate;
    int32_t fileleak_valid, fileleak_count, fileopen_valid;
    double fileopen_rate;
    int32_t cpu_valid, cpu_count;
    double cpu_rate;
    int32_t procnum_valid, procnum_number, threadleak_valid, threadleak_count;
};

struct system_setting {
    int32_t system_valid;
    double mem_rate;
    int32_t mem_count;
    double file_rate;
    int32_t file_count;
    double cpu_rate;
    int32_t cpu_count;
    double thread_rate;
    int32_t thread_count;
    double swap_rate;
    int32_t swap_count;
    double uproc_rate;
    int32_t uproc_count;
};

struct analyze_conf {
    process_setting proc;
    system_setting system;
};

extern analyze_conf srm_analyze_conf;
// Names of processes the analysis leaves out, each line as read (its line feed kept),
// the exclude file's first.
extern std::vector<std::string> srm_ignore_names;
extern std::string srm_ana_ofile;
extern char g_moxcmd[1025];
extern char g_execdiskcap[1025];

void srm_ana_init_configuration();
// Reads the file at `path`: 0 read, -1 not read (the defaults stay).
int srm_ana_read_configfile_at(const std::string& path);
int srm_ana_init_read_configfile();
void srm_ana_init_config_time2count();
// Appends the names of one ignore file; a missing file is an error only when `required`.
int srm_ana_init_read_ignorefile(const std::string& path, bool required);
void srm_debug_display_analyze_config();
// Forms the script commands from the configured script name; a name that is not a plain
// file name forms none. True when they were formed.
bool srm_ana_form_script_commands(const char* name);

// The "sraw" monitor of the cluster configuration: the library opened and closed around
// the reading (0 or 4), the reading itself (0, 7 no monitor, 35 more than one, or the
// enumeration's code).
extern int g_xmlstep;
int srm_ana_init_builder_xmllib();
int srm_ana_term_builder_xmllib();
int srm_ana_read_builder_xmlfile();
void srm_ana_init_config_err_msg(const char* msg, const char* value);
// The monitor's disk-capacity entries, read after its process switches; the disk
// capacity part owns them (0, -1 or -128; the caller does not look).
int srm_diskcap_read_builder_xmlfile(int* tsize, int* tnum, const char* monname);

// Part of the actions: the action keys' values by kind and the script of a kind.
int srm_act_init_configuration();
int srm_act_init_set_config(const char* value, int kind);
int srm_act_conf_script(const char* command, int kind);
