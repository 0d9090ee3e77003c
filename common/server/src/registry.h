// The client registry and its change notices (client_registry.cpp): the four requests of
// registered management clients, the notice thread and the event counter that the
// realtime push raises for every cluster event.
#pragma once

#include <string>

#include "webmc.h"

int get_cluster_property_with_version(request* r, char* args, int len, char* out, int room);
int get_clm_polling_status(request* r, char* args, int len, char* out, int room);
int udp_response(request* r, char* args, int len, char* out, int room);
int delete_cluster(request* r, char* args, int len, char* out, int room);

// major x 65536 + minor x 256 + patch of the first run of digits and dots; 0 for none.
int client_version_code(const char* text);
// The leading decimal number of a ClientPort value; 0 for none.
int client_port_number(const std::string& text);
void wm_cltsvr_raise_event();

// Start-up (the notice sockets), the notice thread, and the end (after serving stops).
int wm_cltsvr_init();
int wm_cltsvr_start();
void wm_cltsvr_exit();
