"""The search service: ``kelvaro serve`` puts libraries (stores or sharded folders) behind a REST
API and a search page, loaded once and shared by every request.

The service is a thin edge over the package's public search API: it validates requests,
applies limits, runs searches on thread pools and turns results and errors into HTTP answers.
It needs FastAPI, uvicorn, python-multipart and prometheus_client (the ``service`` extra;
Debian: python3-fastapi python3-uvicorn python3-multipart python3-prometheus-client). Importing
this package does not import them: :func:`kelvaro.service.app.create_app` does.
"""

from .settings import Limits, Settings

__all__ = ["Limits", "Settings"]
