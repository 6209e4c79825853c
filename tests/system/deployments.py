"""What the deployment tests share: the manifest of a "deploy:advise" command for the test image,
an online agent ready to take one, and the build's records on the test cloud."""

from cloud.archives import zip_archive
from cloud.channels import grant
from cloud.deployments import ADD_LOG, COMPLETED, FAILED, advise_data  # noqa: F401
from conftest import DEFAULT_TIMEOUT, VALID_CONFIG

DEPLOY_TIMEOUT = 2 * DEFAULT_TIMEOUT


def manifest(engine, bundle_url, program_id="demo", *, password=None, **fields):
    """The "data" of a deploy:advise command: the test image from the test registry."""
    return advise_data(engine.image, engine.user,
                       engine.password if password is None else password, bundle_url,
                       program_id, **fields)


def online_agent(make_cloud, make_agent, engine, program_id="demo", message=b"hello from the bundle\n",
                 cloud_options=None, programs=None, env=None):
    """A test cloud that lists `program_id`, grants its log channel and serves "bundle.zip"
    holding message.txt (which the test program prints), and an agent online with it. The
    programs base directory exists, as the device's installer leaves it."""
    cloud = make_cloud(
        programs=programs if programs is not None else [{"id": program_id, "name": "Demo"}],
        grants=[grant(f"program-log-channel-{program_id}", program_id)],
        **(cloud_options or {}))
    cloud.bundles.add("bundle.zip", zip_archive([("message.txt", message)]))
    agent = make_agent(env={"LOG_FILTER_LEVEL": "debug", **(env or {})}, docker=engine)
    agent.write_config(VALID_CONFIG)
    (agent.opt / "programs").mkdir(parents=True, exist_ok=True)
    agent.start()
    agent.wait_for_message("Transitioning from autonomous mode to online mode.")
    cloud.broker.wait_for_connection()
    return cloud, agent


def deploy(cloud, data, timeout=DEPLOY_TIMEOUT):
    """Delivers a deploy:advise with `data` and waits for its acknowledgement, which the agent
    sends once the run has ended. Returns the message id."""
    message = cloud.broker.deliver({"type": "deploy:advise", "data": data})
    cloud.broker.wait_for_ack(message, timeout=timeout)
    return message


def build_lines(cloud):
    """The cloud lines the agent sent, in order, as (buildId, buildLogType, message)."""
    return [(body.get("buildId"), body.get("buildLogType"), body.get("message"))
            for body in (record.json() for record in cloud.requests(ADD_LOG))]
