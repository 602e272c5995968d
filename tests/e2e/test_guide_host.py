"""The first host of docs/control-plane.md, taken from the guide as written and run as its own
process beside the example provider: what the guide teaches serves chat completions, Messages and
Responses to the official SDKs, streamed or not."""

from __future__ import annotations

import re
from collections.abc import Iterator

import anthropic
import openai
import pytest

from support.example_processes import ROOT, Host, example_provider, host_process

GUIDE = ROOT / "docs" / "control-plane.md"
KEY = "sk-first"
MODEL = "first"


def first_host_source() -> str:
    """The one Python block under the guide's "A first host" heading."""
    section = GUIDE.read_text().split("\n## A first host\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1, "the first host is one python block"
    return blocks[0]


@pytest.fixture(scope="module")
def host(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Host]:
    script = tmp_path_factory.mktemp("guide") / "first_host.py"
    script.write_text(first_host_source())
    with example_provider() as provider:
        with host_process([str(script)], "listening", lambda port: [str(port), provider.url]) as running:
            yield running


@pytest.fixture
def clients(host: Host) -> tuple[openai.OpenAI, anthropic.Anthropic]:
    return (openai.OpenAI(base_url=host.url + "/v1", api_key=KEY, max_retries=0, timeout=60),
            anthropic.Anthropic(base_url=host.url, api_key=KEY, max_retries=0, timeout=60))


@pytest.mark.parametrize("stream", [False, True], ids=["whole", "streamed"])
def test_chat_messages_and_responses(clients: tuple[openai.OpenAI, anthropic.Anthropic], stream: bool) -> None:
    chat_client, messages_client = clients
    hello = [{"role": "user", "content": "hello there"}]
    if stream:
        chat = "".join(c.choices[0].delta.content or "" for c in
                       chat_client.chat.completions.create(model=MODEL, messages=hello, stream=True) if c.choices)
        with messages_client.messages.stream(model=MODEL, max_tokens=64, system="Be brief.",
                                             messages=[{"role": "user", "content": "hi"}]) as events:
            messages = "".join(events.text_stream)
        final = list(chat_client.responses.create(model=MODEL, input="hey", stream=True))[-1]
        assert final.type == "response.completed"
        responses = final.response.output_text
    else:
        chat = chat_client.chat.completions.create(model=MODEL, messages=hello).choices[0].message.content or ""
        reply = messages_client.messages.create(model=MODEL, max_tokens=64, system="Be brief.",
                                                messages=[{"role": "user", "content": "hi"}])
        assert reply.content[0].type == "text"
        messages = reply.content[0].text
        responses = chat_client.responses.create(model=MODEL, input="hey").output_text
    assert (chat, messages, responses) == ("You said: hello there", "You said: hi", "You said: hey")


def test_refusals_reach_the_client(clients: tuple[openai.OpenAI, anthropic.Anthropic], host: Host) -> None:
    chat_client, _ = clients
    with pytest.raises(openai.NotFoundError):
        chat_client.chat.completions.create(model="other", messages=[{"role": "user", "content": "x"}])
    with pytest.raises(anthropic.AuthenticationError):
        anthropic.Anthropic(base_url=host.url, api_key="wrong", max_retries=0).messages.create(
            model=MODEL, max_tokens=8, messages=[{"role": "user", "content": "x"}])
    # What the first host does not serve answers 501 through its __getattr__.
    with pytest.raises(openai.InternalServerError) as unserved:
        chat_client.embeddings.create(model=MODEL, input="x")
    assert unserved.value.status_code == 501
