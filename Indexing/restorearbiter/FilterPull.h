// How the restore arbiter fetches a filtered index cache folder from the central server: the
// pull of the index-cache request client, made for filter files (the host, the filter-pull
// flag, this media server's client name at the central server, cache type 0). Until that client
// is part of the library the pull is a replaceable function; without one, every pull fails and
// the arbiter arbitrates as after a failed pull.
#pragma once

#include <functional>
#include <string>

struct FilterPullRequest {
    std::string host;          // the central server
    std::string clientName;    // this media server's client name at the central server
    std::string targetFolder;  // the index cache folder the files go into
    unsigned long orbGridId = 0;
    unsigned long appId = 0;
    unsigned long timeStamp = 0;
};

// 0 when every file arrived, -1 otherwise.
using FilterPull = std::function<int(const FilterPullRequest&)>;

// The pull the arbiter uses; returns the one it replaces. An empty function puts the default back.
FilterPull setFilterPull(FilterPull pull);
int pullFilterFolder(const FilterPullRequest& request);
