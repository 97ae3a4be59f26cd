// Every typed class of the XML message framework, and the XPath metadata helpers.
#pragma once

#include "xml/Annotation.h"
#include "xml/App.h"
#include "xml/Common.h"
#include "xml/IdxMetadata.h"
#include "xml/Indexing.h"
#include "xml/JobManager.h"
#include "xml/KZSession.h"
#include "xml/RyEntities.h"
#include "xml/RyStatAnalysis.h"
#include "xml/XMLMetaData.h"
#include "xml/databrowse.h"
