/* The reply that every start-up program of the benchmark writes: the endpoint list. */
static const char reply[] =
    "{\"self\":{\"id\":\"mobile-gw\",\"status\":\"gateway\",\"ready\":true},"
    "\"subnets\":[{\"name\":\"STUBNET\",\"endpoints\":[{\"id\":\"star-1\",\"node\":\"aaa111\","
    "\"node_label\":\"STUBHOST\",\"status\":\"Active\",\"resources\":null,"
    "\"endpoint_type\":\"live_agent\",\"project\":\"stub\"}]}],\"local\":[]}\n";
