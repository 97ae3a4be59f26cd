// The XML message router and what travels through it.
#pragma once

#include "msgRouter/CXmlMsgRouter.h"
#include "msgRouter/CCatalogServerRemoteFile.h"
