// A management-database transaction the views may run in; callers pass none (null).
#pragma once

class RYDbContext;
